#!/usr/bin/env bash
# Makes the release archive afresh, checks it against SHA256SUMS, unpacks it
# as a user would, checks that its one folder holds exactly the given files,
# and tries the library in it:
#   jvm JAVA                 the demo jar on that JVM, in a folder of its own
#   load LOAD_CHECK LIBRARY VERSION [EMULATOR...]
#                            load_check (under the emulator, if any) on the
#                            library; on Windows (a .dll) it also reads the
#                            version resource
# Usage: check_package.sh CPACK CONFIG WORK_DIR NAME SUFFIX FILES CHECK ARGS...
# (FILES: the names separated by ";", as CMake joins a list)
set -euo pipefail
cpack=$1 config=$2 work=$3 name=$4 suffix=$5 files=$6 check=$7
shift 7
rm -rf "$work"
mkdir -p "$work/unpacked" "$work/cwd"
"$cpack" --config "$config" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }

archive=$name$suffix
[ -f "$work/$archive" ] || { echo "no archive $work/$archive"; exit 1; }
(cd "$work" && sha256sum -c --strict --quiet SHA256SUMS) || { echo "SHA256SUMS does not vouch for the archive"; exit 1; }
[ "$(wc -l <"$work/SHA256SUMS")" -eq 1 ] || { echo "SHA256SUMS names more than the archive"; exit 1; }

(cd "$work/unpacked" && cmake -E tar xf "../$archive")
held=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | sort)
IFS=';' read -ra names <<<"$files"
expected=$(for file in "${names[@]}"; do echo "$name/$file"; done | sort)
[ "$held" = "$expected" ] || { printf 'the archive holds:\n%s\nexpected:\n%s\n' "$held" "$expected"; exit 1; }

dir=$work/unpacked/$name
# The library and the analyser are shipped stripped: no symbol table, no
# debug sections (OBJDUMP, the toolchain's, reads a Windows one).
for binary in "$dir"/*; do
  case "$binary" in
    *.dll|*.exe)
      if "${OBJDUMP:-objdump}" -h "$binary" | grep -q '\.debug' ||
         "${OBJDUMP:-objdump}" -t "$binary" | grep -q '^\[ *[0-9]'; then
        echo "$(basename "$binary") is not stripped"; exit 1
      fi ;;
    *.jar|*.md|*.java|*/LICENSE) ;;
    *)
      if readelf -S -W "$binary" | grep -qE ' \.(symtab|debug_[a-z]+) '; then
        echo "$(basename "$binary") is not stripped"; exit 1
      fi ;;
  esac
done
case "$check" in
  jvm)
    command=("$1" -Xcheck:jni -Djava.library.path="$dir" -jar "$dir/quendrix.jar" "Hello big world")
    want=$(printf '0\tHello\n6\tbig\n10\tworld')
    ;;
  load)
    load_check=$1 library=$2 version=$3
    shift 3
    want="loaded, all entry points"
    target=$dir/$library
    if [[ "$library" == *.dll ]]; then
      target=Z:$target
      want=$(printf '%s\nQuendrix %s, file %s' "$want" "$version" "$version")
    fi
    command=("$@" "$load_check" "$target")
    ;;
  *) echo "unknown check $check"; exit 2 ;;
esac
status=0
output=$(cd "$work/cwd" && PATH="$dir:$PATH" "${command[@]}" 2>"$work/stderr" | tr -d '\r') || status=$?
if [ "$status" -ne 0 ] || [ "$output" != "$want" ] || grep -q WARNING "$work/stderr"; then
  printf 'the unpacked library does not work (exit %s):\n%s\n%s\nexpected:\n%s\n' \
    "$status" "$output" "$(cat "$work/stderr")" "$want"
  exit 1
fi
echo "$name: $(echo $held)"
