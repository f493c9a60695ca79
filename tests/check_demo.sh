#!/usr/bin/env bash
# The demo program as a new user meets it: it refuses to overwrite work
# files that are not its own, and passes bytes through whatever the locale.
#   check_demo.sh JAVA DEMO_JAR LIBRARY_DIR ANALYSER_DIR WORK_DIR
set -euo pipefail
java=$1 jar=$2 library_dir=$3 analyser_dir=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
demo() { PATH="$analyser_dir:$PATH" "$java" -Xcheck:jni -Djava.library.path="$library_dir" -jar "$jar" "$@"; }

# A work file of the command line in force is in the way: nothing is run,
# nothing is touched, and the exit status says so.
for name in in.txt out.txt err.txt; do
  mkdir "refuse-$name" && cd "refuse-$name"
  printf 'mine\n' >"$name"
  status=0
  demo "some text" >stdout 2>stderr || status=$?
  [ "$status" -eq 2 ] || fail "$name in the way: exit $status"
  grep -q "^quendrix: $name is already there" stderr || fail "$name in the way: $(cat stderr)"
  [ "$(cat "$name")" = mine ] || fail "$name was changed"
  [ "$(ls | sort | tr '\n' ' ')" = "$name stderr stdout " ] || fail "$name in the way: left $(ls)"
  cd ..
done

# The names come from trelk.ini when there is one, a link counts too.
mkdir configured && cd configured
printf 'zurevoro -e mine.err -i mine.in -o mine.out\r\n' >trelk.ini
ln -s /nonexistent mine.out
status=0
demo "x" >stdout 2>stderr || status=$?
[ "$status" -eq 2 ] && grep -q "mine.out is already there" stderr || fail "a link named by trelk.ini: exit $status, $(cat stderr)"
rm mine.out
printf 'in.txt\n' >in.txt   # not a work file of this command line
demo "Hello big world" >stdout || fail "trelk.ini's own work files: exit $?"
[ "$(cat stdout)" = "$(printf '0\tHello\n6\tbig\n10\tworld')" ] || fail "trelk.ini's own work files: $(cat stdout)"
[ ! -e mine.in ] && [ ! -e mine.out ] && [ ! -e mine.err ] && [ "$(cat in.txt)" = in.txt ] || fail "trelk.ini's work files left: $(ls)"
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
