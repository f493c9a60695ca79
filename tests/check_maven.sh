#!/usr/bin/env bash
# The one jar as a Maven dependency, as the README tells users, with current
# plugins from Maven Central (the local repository is a cache: a fresh one
# fetches the plugins once): installs the jar, its POM and its sources and
# Javadoc jars (beside it) with the README's own install:install-file line,
# then builds two consumers whose <dependency> is the README's, taken from it
# as written:
#   - on the class path: the README's example, as written, and a JUnit
#     Jupiter test that runs it under surefire; then the example again with
#     a plain java -cp;
#   - on the module path: a module that requires org.quendrix, with a host
#     of the static API, run with java -p ... -m.
#   check_maven.sh MVN JAVA README JAR POM HOST_SOURCE ANALYSER_DIR WORK_DIR
# QUENDRIX_MAVEN_REPO names the machine's local repository, whose downloads
# it shares (default: /var/cache/quendrix-maven); the jar goes into one of
# the work folder's own.
set -euo pipefail
mvn=$1 java=$2 readme=$3 jar=$4 pom=$5 host=$6 analyser_dir=$7 work=$8
. "$(dirname "$0")/support/maven_repository.sh"
shared=${QUENDRIX_MAVEN_REPO:-/var/cache/quendrix-maven}
version=$(sed -n 's|^  <version>\(.*\)</version>|\1|p' "$pom" | head -1)
rm -rf "$work"
mkdir -p "$work"
repo=$work/repository
own_maven_repository "$shared" "$repo"
trap 'share_downloads "$shared" "$repo"' EXIT
maven=("$mvn" -B -ntp -q "-Dmaven.repo.local=$repo")
export JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$java")")")

# A fenced block of the README: the lines after the first line that is
# exactly its opening, up to its closing fence.
block() {  # opening-line
  awk -v open="$1" '$0 == open && !seen { inside = 1; seen = 1; next }
                    inside && /^```/ { exit } inside { print }' "$readme"
}
dependency=$(block '```xml')
example=$(block '```java')
grep -q "<version>$version</version>" <<<"$dependency" ||
  { printf 'FAILED: the README'\''s <dependency> is not for %s:\n%s\n' "$version" "$dependency"; exit 1; }
grep -q '^public final class Example' <<<"$example" ||
  { echo "FAILED: the README's example is not the class Example"; exit 1; }

# The README's line as written, run where its build/java/ is this build's.
install=$(awk '/^```sh$/ { inside = 1; text = ""; next }
               inside && /^```/ { inside = 0; if (text ~ /install-file/) { printf "%s", text; exit } next }
               inside { text = text $0 "\n" }' "$readme")
grep -q -- "-DpomFile=build/java/quendrix-$version.pom" <<<"$install" ||
  { printf 'FAILED: the README has no install:install-file line for build/java/ (%s)\n' "$install"; exit 1; }
[ "$(dirname "$jar")" = "$(dirname "$pom")" ] || { echo "FAILED: the POM is not beside the jar"; exit 1; }
mkdir -p "$work/clone/build"
ln -s "$(dirname "$jar")" "$work/clone/build/java"
mvn() { "${maven[@]}" "$@"; }
(cd "$work/clone" && eval "$install")
installed=$repo/org/quendrix/quendrix/$version/quendrix-$version.jar
cmp -s "$jar" "$installed" || { echo "FAILED: $installed is not the jar"; exit 1; }
for part in sources javadoc; do
  cmp -s "$(dirname "$jar")/quendrix-$version-$part.jar" "${installed%.jar}-$part.jar" ||
    { echo "FAILED: the $part jar was not installed"; exit 1; }
done

consumer_pom() {  # artifact extra-dependencies
  cat <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>org.example</groupId>
  <artifactId>$1</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>11</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
$dependency
$2
  </dependencies>
  <build>
    <plugins>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-compiler-plugin</artifactId>
        <version>3.14.1</version>
      </plugin>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-surefire-plugin</artifactId>
        <version>3.5.4</version>
        <configuration>
          <argLine>-Xcheck:jni</argLine>
          <redirectTestOutputToFile>true</redirectTestOutputToFile>
        </configuration>
      </plugin>
    </plugins>
  </build>
</project>
POM
}

# What zurevoro gives for the example's text.
expected=$(printf '0\tThe\n4\ttext\n9\tto\n12\tanalyse:\n21\tМосква')

classpath=$work/classpath
mkdir -p "$classpath/src/main/java" "$classpath/src/test/java"
printf '%s\n' "$example" >"$classpath/src/main/java/Example.java"
consumer_pom classpath '    <dependency>
      <groupId>org.junit.jupiter</groupId>
      <artifactId>junit-jupiter</artifactId>
      <version>5.14.2</version>
      <scope>test</scope>
    </dependency>' >"$classpath/pom.xml"
cat >"$classpath/src/test/java/ExampleTest.java" <<'JAVA'
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.Test;

class ExampleTest {
    @Test
    void theExamplePrintsEachWordWithItsOffset() throws Exception {
        ByteArrayOutputStream printed = new ByteArrayOutputStream();
        PrintStream out = System.out;
        System.setOut(new PrintStream(printed, true, StandardCharsets.UTF_8));
        try {
            Example.main(new String[0]);
        } finally {
            System.setOut(out);
        }
        assertEquals(System.getProperty("expected"), printed.toString(StandardCharsets.UTF_8).strip());
    }
}
JAVA
(cd "$classpath" && PATH="$analyser_dir:$PATH" "${maven[@]}" package "-Dexpected=$expected") >"$work/surefire.log" 2>&1 ||
  { cat "$work/surefire.log" "$classpath"/target/surefire-reports/*.txt 2>/dev/null; exit 1; }
# -Xcheck:jni writes to the JVM's own standard output, which surefire
# reports in its console or in a .dumpstream file.
if grep -n 'WARNING in native method' "$work/surefire.log" "$classpath"/target/surefire-reports/*; then
  echo "FAILED: JNI warnings under surefire (above)"; exit 1
fi
output=$(cd "$work" && PATH="$analyser_dir:$PATH" "$java" -Xcheck:jni "-Duser.home=$work/home" \
  -cp "$classpath/target/classpath-1.jar:$installed" Example)
[ "$output" = "$expected" ] || { printf 'FAILED: the example printed:\n%s\n' "$output"; exit 1; }

modular=$work/modular
mkdir -p "$modular/src/main/java/org/example"
cp "$host" "$modular/src/main/java/org/example/"
printf 'module org.example {\n    requires org.quendrix;\n}\n' >"$modular/src/main/java/module-info.java"
consumer_pom modular '' >"$modular/pom.xml"
(cd "$modular" && "${maven[@]}" package)
output=$(cd "$work" && PATH="$analyser_dir:$PATH" "$java" -Xcheck:jni "-Duser.home=$work/home" \
  -p "$modular/target/modular-1.jar:$installed" -m org.example/org.example.Host Hello big world)
[ "$output" = "$(printf '0\tHello\n6\tbig\n10\tworld\nexit status 0')" ] ||
  { printf 'FAILED: the modular host printed:\n%s\n' "$output"; exit 1; }
echo "maven: org.quendrix:quendrix:$version installed; the README's example built and run under surefire and on the class path, a module that requires it on the module path"
