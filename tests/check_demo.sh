#!/usr/bin/env bash
# The demo program as a new user meets it: it touches nothing of the
# current folder, says what it needs when the analyser is missing, and
# passes bytes through whatever the locale.
#   check_demo.sh JAVA DEMO_JAR LIBRARY_DIR ANALYSER_DIR WORK_DIR
set -euo pipefail
java=$1 jar=$2 library_dir=$3 analyser_dir=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
demo() { PATH="$analyser_dir:$PATH" "$java" -Xcheck:jni -Djava.library.path="$library_dir" -jar "$jar" "$@"; }

# The user's own files of the same names, and a trelk.ini, are neither read
# nor touched: the demo runs in a private folder of its own.
mkdir users && cd users
for name in in.txt out.txt err.txt; do printf 'mine\n' >"$name"; done
printf 'no-such-analyser -i in.txt -o out.txt\n' >trelk.ini
ln -s /nonexistent mine.out
demo "Hello big world" >stdout 2>stderr || fail "beside the user's files: exit $?, $(cat stderr)"
[ "$(cat stdout)" = "$(printf '0\tHello\n6\tbig\n10\tworld')" ] || fail "beside the user's files: $(cat stdout)"
for name in in.txt out.txt err.txt; do [ "$(cat "$name")" = mine ] || fail "$name was changed"; done
[ "$(ls | sort | tr '\n' ' ')" = "err.txt in.txt mine.out out.txt stderr stdout trelk.ini " ] || fail "left: $(ls)"
cd ..

# With no analyser on PATH it says which program it needs and where the
# stand-in is, and leaves nothing behind.
mkdir missing && cd missing
mkdir ../missing-tmp
status=0
PATH=/usr/bin:/bin "$java" -Xcheck:jni -Djava.library.path="$library_dir" -Djava.io.tmpdir="$work/missing-tmp" \
  -jar "$jar" "x" >stdout 2>stderr || status=$?
[ "$status" -eq 1 ] || fail "no analyser: exit $status"
grep -q "the demo needs the analyser zurevoro on PATH" stderr || fail "no analyser: $(cat stderr)"
grep -q "holds a stand-in zurevoro" stderr || fail "no analyser: $(cat stderr)"
[ "$(ls | sort | tr '\n' ' ')" = "stderr stdout " ] || fail "no analyser: left $(ls)"
[ -z "$(ls -A ../missing-tmp)" ] || fail "no analyser: its private folder was left: $(ls -A ../missing-tmp)"
cd ..

# Bytes pass through unchanged in any locale, from standard input and from
# the arguments alike (U+00F6 in UTF-8, and a byte that is no UTF-8 at all).
mkdir bytes && cd bytes
printf 'w\303\266rld \377\n' >text
printf '0\tw\303\266rld\n7\t\377\n' >expected
for locale in C C.UTF-8; do
  LC_ALL=$locale demo <text >stdout || fail "$locale, standard input: exit $?"
  cmp -s stdout expected || fail "$locale, standard input: $(od -c stdout | head -3)"
  LC_ALL=$locale demo "$(printf 'w\303\266rld')" "$(printf '\377')" >stdout || fail "$locale, arguments: exit $?"
  cmp -s stdout expected || fail "$locale, arguments: $(od -c stdout | head -3)"
done
cd ..

[ "$failures" -eq 0 ] || exit 1
echo "demo: all checks passed"
