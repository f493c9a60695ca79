#!/usr/bin/env bash
# The Javadoc's examples of an instance, as written: each <pre>{@code ...}</pre>
# block of the given sources (a Java file's comment, or the overview's HTML)
# becomes a fenced java block, and check_readme.sh compiles and runs them as
# it does the README's, a block that is a whole try statement run as it is.
#   check_javadoc.sh JAVAC JAVA ONE_JAR ANALYSER_DIR WORK_DIR SOURCE...
set -euo pipefail
javac=$1 java=$2 jar=$3 analyser_dir=$4 work=$5
shift 5
mkdir -p "$work"
examples="$work/examples.md"
: >"$examples"
for source in "$@"; do
  awk '/<pre>\{@code$/ { inside = 1; print "```java"; next }
       inside && /^[ \t]*\*?[ \t]*\}<\/pre>/ { inside = 0; print "```"; next }
       inside { sub(/^[ \t]*\* ?/, ""); print }' "$source" >>"$examples"
done
count=$(grep -c '^```java$' "$examples" || true)
[ "$count" -gt 0 ] || { echo "FAILED: no example in $*"; exit 1; }
echo "$count examples in $*"
exec bash "$(dirname "$0")/check_readme.sh" "$javac" "$java" "$jar" "$analyser_dir" "$examples" "$work/run" whole
