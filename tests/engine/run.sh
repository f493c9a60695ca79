#!/usr/bin/env bash
# The Spark test: installs the one jar and its POM into the local Maven
# repository as the README tells users (mvn install:install-file), then runs
# the engine project's tests with Spark from Maven Central. The local
# repository is a cache, like the Debian roots: a fresh one fetches Spark
# and its dependencies once (about 240 MB).
#   run.sh MVN JAVA_HOME JAR POM ANALYSER_DIR FIXTURE WORK_DIR
# QUENDRIX_MAVEN_REPO names the machine's local repository, whose downloads
# it shares (default: /var/cache/quendrix-maven); the jar goes into one of
# the work folder's own.
set -euo pipefail
mvn=$1 java_home=$2 jar=$3 pom=$4 analyser_dir=$5 fixture=$6 work=$7
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/maven_repository.sh"
shared=${QUENDRIX_MAVEN_REPO:-/var/cache/quendrix-maven}
version=$(sed -n 's|^  <version>\(.*\)</version>|\1|p' "$pom" | head -1)
rm -rf "$work"
mkdir -p "$work/tmp"
repo=$work/repository
own_maven_repository "$shared" "$repo"
trap 'share_downloads "$shared" "$repo"' EXIT
cp -r "$here/pom.xml" "$here/src" "$work/"
export JAVA_HOME=$java_home
maven=("$mvn" -B -ntp "-Dmaven.repo.local=$repo")
"${maven[@]}" -q org.apache.maven.plugins:maven-install-plugin:3.1.4:install-file "-Dfile=$jar" "-DpomFile=$pom"
cd "$work"
status=0
PATH="$analyser_dir:$PATH" "${maven[@]}" test "-Dquendrix.version=$version" \
  "-Danalyser.hang=$fixture" "-Dengine.tmp=$work/tmp" >"$work/maven.log" 2>&1 || status=$?
reports=$work/target/surefire-reports
# -Xcheck:jni writes to the JVM's own standard output, which surefire
# reports in its console or in a .dumpstream file.
if grep -n 'WARNING in native method' "$work/maven.log" "$reports"/* 2>/dev/null; then
  echo "FAILED: JNI warnings (above)"
  exit 1
fi
[ "$status" = 0 ] || { grep -v '^\[INFO\] Download' "$work/maven.log" | tail -60; exit "$status"; }
echo "spark: 10,000 texts in 8 partitions, a second job, a cancelled group; nothing left behind"
