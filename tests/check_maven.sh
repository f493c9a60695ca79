#!/usr/bin/env bash
# The one jar as a Maven dependency, with Debian's maven and its plugins
# from Debian's own repository (/usr/share/maven-repo), so that nothing is
# downloaded: installs the jar and its POM (and the sources and javadoc
# jars, when given) into a scratch local repository, builds a consumer
# project that depends on org.quendrix:quendrix, and runs it.
#   check_maven.sh MVN JAVA JAR POM HOST_SOURCE ANALYSER_DIR WORK_DIR [SOURCES_JAR JAVADOC_JAR]
set -euo pipefail
mvn=$1 java=$2 jar=$3 pom=$4 host=$5 analyser_dir=$6 work=$7
sources=${8:-} javadoc=${9:-}
version=$(sed -n 's|^  <version>\(.*\)</version>|\1|p' "$pom" | head -1)
rm -rf "$work"
mkdir -p "$work/consumer/src/main/java/org/example"
cat >"$work/settings.xml" <<SETTINGS
<settings>
  <localRepository>$work/repository</localRepository>
  <mirrors>
    <mirror><id>debian</id><mirrorOf>*</mirrorOf><url>file:///usr/share/maven-repo</url></mirror>
  </mirrors>
</settings>
SETTINGS
extra=()
[ -n "$sources" ] && extra+=("-Dsources=$sources")
[ -n "$javadoc" ] && extra+=("-Djavadoc=$javadoc")
"$mvn" -B -q -s "$work/settings.xml" org.apache.maven.plugins:maven-install-plugin:3.1.0:install-file \
  "-Dfile=$jar" "-DpomFile=$pom" "${extra[@]}"
installed=$work/repository/org/quendrix/quendrix/$version/quendrix-$version.jar
cmp -s "$jar" "$installed" || { echo "FAILED: $installed is not the jar"; exit 1; }

cp "$host" "$work/consumer/src/main/java/org/example/"
cat >"$work/consumer/pom.xml" <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>org.example</groupId>
  <artifactId>consumer</artifactId>
  <version>1</version>
  <properties>
    <maven.compiler.release>11</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
    <dependency>
      <groupId>org.quendrix</groupId>
      <artifactId>quendrix</artifactId>
      <version>$version</version>
    </dependency>
  </dependencies>
  <build>
    <plugins>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-compiler-plugin</artifactId>
        <version>3.10.1</version>
      </plugin>
    </plugins>
  </build>
</project>
POM
(cd "$work/consumer" && "$mvn" -B -q -s "$work/settings.xml" package)
output=$(cd "$work" && PATH="$analyser_dir:$PATH" "$java" -Xcheck:jni "-Duser.home=$work/home" \
  -cp "$work/consumer/target/consumer-1.jar:$installed" org.example.Host Hello big world)
expected=$(printf '0\tHello\n6\tbig\n10\tworld\nexit status 0')
[ "$output" = "$expected" ] || { printf 'FAILED: the consumer printed:\n%s\n' "$output"; exit 1; }
echo "maven: org.quendrix:quendrix:$version installed, a consumer built against it runs"
