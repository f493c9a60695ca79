#!/usr/bin/env bash
# The README's short examples of an instance, as written: each fenced java
# block that makes an Analyser is put in a main of its own, compiled against
# the library's jar and run, each analyser it makes then analysing a text and
# printing its lines; a block whose program is not installed is compiled
# only. (The example class, the Spark and virtual-thread blocks have checks
# of their own or need what this machine may lack.) With "whole" as the
# last argument, a block that is a try statement over an Analyser is run
# too, as it is, and must print (check_javadoc.sh's examples).
#   check_readme.sh JAVAC JAVA ONE_JAR ANALYSER_DIR README WORK_DIR [whole]
set -euo pipefail
javac=$1 java=$2 jar=$3 analyser_dir=$4 readme=$5 work=$6 whole=${7:-}
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export PATH="$analyser_dir:$PATH"

# Each java block that declares an Analyser by name, into block-N.java.
awk -v whole="$whole" '/^```java$/ { inside = 1; n++; text = ""; next }
     inside && /^```/ { inside = 0; if (text ~ /\nAnalyser [a-z]+ = |^Analyser [a-z]+ = |\nSystem\.Logger/ ||
                                          (whole == "whole" && text ~ /^try \(Analyser [a-z]+ = /)) print text > ("block-" n ".txt"); next }
     inside { text = text $0 "\n" }' "$readme"
blocks=(block-*.txt)
[ -e "${blocks[0]}" ] || { echo "FAILED: no instance example in the README"; exit 1; }
failures=0
for block in "${blocks[@]}"; do
  name=Example${block//[^0-9]/}
  names=$(grep -oE '^Analyser [a-z]+ = ' "$block" | awk '{ print $2 }' || true)
  {
    printf 'import java.io.File;\nimport java.nio.charset.CodingErrorAction;\nimport java.nio.charset.StandardCharsets;\n'
    printf 'import java.time.Duration;\nimport java.util.List;\n'
    printf 'import org.quendrix.Analyser;\nimport org.quendrix.AnalysisResult;\n\npublic final class %s {\n    public static void main(String[] args) throws Exception {\n' "$name"
    sed 's/^/        /' "$block"
    for analyser in $names; do
      printf '        try (Analyser run = %s) {\n            System.out.println("%s " + run.analyse("The text").lines());\n        }\n' \
        "$analyser" "$analyser"
    done
    printf '    }\n}\n'
  } >"$name.java"
  "$javac" -Xlint:all -Werror -cp "$jar" -d classes "$name.java" || { echo "FAILED: $block does not compile"; failures=$((failures + 1)); continue; }
  # The programs that the block names must be there to run it.
  missing=
  for program in mecab hunspell aspell; do
    grep -qE "(\"|exec )$program[\" ]" "$block" && ! command -v "$program" >/dev/null && missing="$missing $program"
  done
  if [ -n "$missing" ]; then echo "$block: compiled; not run, no$missing"; continue; fi
  if ! (cd "$work" && "$java" -Xcheck:jni "-Dquendrix.tmpdir=$work/cache" -cp "$jar:classes" "$name" >"$name.out" 2>&1); then
    echo "FAILED: $block: $(cat "$name.out")"; failures=$((failures + 1)); continue
  fi
  for analyser in $names; do
    grep -q "^$analyser \[.\+\]$" "$name.out" || { echo "FAILED: $block: $analyser gave no lines: $(cat "$name.out")"; failures=$((failures + 1)); }
  done
  if [ -z "$names" ] && [ ! -s "$name.out" ]; then echo "FAILED: $block printed nothing"; failures=$((failures + 1)); fi
  echo "$block: $(tr '\n' ' ' <"$name.out")"
done
exit "$failures"
