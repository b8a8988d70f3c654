#!/bin/bash
# usage: windows_runs.sh LINUX_JOV_SORT JOV_SORT_EXE
# The black-box runs of jov-sort.exe under wine, against the Linux build:
# for each case of the table, both run in a fresh directory that holds the
# same files, and must end with the same status, print the same console
# bytes (each "\n" of the Linux build a CR LF on Windows) and leave the same
# files, byte for byte. A mailbag that a run of one build left stopped is
# finished, or dropped, by the other. Needs wine and strace; skipped
# (status 77) without wine.
set -uo pipefail
linux=$(realpath "$1") exe=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine.sh"
mailbag="python3 $here/../bench/make_mailbag.py"

# run BUILD DIR ARGS... runs one build in DIR, its console and status beside DIR.
run() {
  local build=$1 dir=$2
  shift 2
  if [ "$build" = linux ]; then
    (cd "$dir" && "$linux" "$@" > "$dir.out" 2> "$dir.err" < /dev/null)
  else
    (cd "$dir" && "$wine" "$exe" "$@" > "$dir.out" 2> "$dir.err" < /dev/null)
  fi
  echo $? > "$dir.status"
}

# On Windows every line ends with CR LF.
crlf() {
  sed 's/$/\r/' "$1" | head -c "$(($(wc -c < "$1") + $(tr -cd '\n' < "$1" | wc -c)))"
}

passed=0 failed=0
# same NAME SETUP [ARGS...]: the case NAME, its directory made by SETUP.
same() {
  local name=$1 setup=$2
  shift 2
  rm -rf "$work"/linux* "$work"/windows*
  mkdir "$work/linux" "$work/windows"
  (cd "$work/linux" && eval "$setup") > /dev/null 2>&1
  cp -a "$work/linux/." "$work/windows/"
  run linux "$work/linux" "$@"
  run windows "$work/windows" "$@"
  local why=""
  cmp -s "$work/linux.status" "$work/windows.status" ||
    why+=" status $(cat "$work/linux.status") against $(cat "$work/windows.status");"
  cmp -s <(crlf "$work/linux.out") "$work/windows.out" || why+=" the console differs;"
  cmp -s <(crlf "$work/linux.err") "$work/windows.err" || why+=" standard error differs;"
  diff -r "$work/linux" "$work/windows" > /dev/null || why+=" the files differ;"
  # A stopped run, then one more: the sorted pair and nothing beside it.
  if [ -n "${WHOLE:-}" ]; then
    [ "$(cat "$work/windows.status")" = 0 ] || why+=" not status 0;"
    diff -r "$work/sorted" "$work/windows" > /dev/null || why+=" not the sorted pair alone;"
  fi
  if [ -z "$why" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name:$why"
  fi
}

for shape in mixed alike one-thread distinct reversed; do
  for count in 1 20 21 1000; do
    same "$shape, $count records" "$mailbag . $count $shape > /dev/null"
  done
done
same "14169 records" "$mailbag . 14169 > /dev/null"
same "14170 records: status 3" "$mailbag . 14170 > /dev/null"
same "15001 records: status 86" "$mailbag . 15001 > /dev/null"
same "no mailbag: status 1" "true"
same "no summary file: status 2" "$mailbag . 10 > /dev/null; rm SUMMARYA.JOV"
same "a list a line short: status 6" \
  "$mailbag . 10 > /dev/null; head -c -30 SUMMARYA.JOV > x; mv x SUMMARYA.JOV"
same "an index cut inside a record: status 7" "$mailbag . 10 > /dev/null; printf ab >> MAILAIDX.JOV"
same "a bad list line: status 8" \
  "$mailbag . 10 > /dev/null; sed -i '\$s/^[0-9]/x/' SUMMARYA.JOV"
same "a read-only summary file: status 5" "$mailbag . 10 > /dev/null; chmod 444 SUMMARYA.JOV"
same "a read-only index file: status 9" "$mailbag . 10 > /dev/null; chmod 444 MAILAIDX.JOV"
same "a stopped run of 1.2.0: status 9" \
  "$mailbag . 10 > /dev/null; echo x > .MAILAIDX.JOV.0123456789ab.old"
same "a stopped run's new file removed" \
  "$mailbag . 10 > /dev/null; echo x > .MAILAIDX.JOV.0123456789ab.new"
same "a directory at a run's name" "$mailbag . 10 > /dev/null; mkdir .MAILAIDX.JOV.0123456789ab.new"
same "names in small letters" \
  "$mailbag . 30 > /dev/null; mv MAILAIDX.JOV mailbidx.jov; mv SUMMARYA.JOV summaryb.jov"
same "two mailbags: the first in byte order" \
  "$mailbag . 30 > /dev/null; cp MAILAIDX.JOV MAILBIDX.JOV; cp SUMMARYA.JOV SUMMARYB.JOV"
same "--help" "true" --help
same "an unknown option: status 64" "true" -n
same "words are ignored" "$mailbag . 30 > /dev/null" - word

# A run of the Linux build stopped at each rename, then one run of either
# build: both finish or drop it alike. Under wine the renames are the
# server's, so the Windows build is stopped at each of its four flushes:
# the two new files, the directory at the commit point, the directory with
# the pair in place.
if command -v strace > /dev/null; then
  mkdir "$work/sorted"
  (cd "$work/sorted" && $mailbag . 30 > /dev/null && "$linux" > /dev/null)
  export WHOLE=1
  for n in 1 2 3 4; do
    same "stopped by Linux at rename $n, then a run" \
      "$mailbag . 30 > /dev/null; strace -f -qq -o /dev/null -e trace=rename \
         -e inject=rename:signal=KILL:when=$n '$linux' > /dev/null 2>&1 < /dev/null; true"
  done
  for n in 1 2 3 4; do
    stopped_on_windows="$mailbag . 30 > /dev/null; strace -f -qq -o /dev/null -e trace=fsync \
      -e inject=fsync:signal=KILL:when=$n '$wine' '$exe' > /dev/null 2>&1 < /dev/null; true"
    same "stopped by Windows at flush $n, then a run" "$stopped_on_windows"
  done
  unset WHOLE
fi

echo "jov-sort.exe under wine: $passed cases as the Linux build, $failed not"
[ $failed = 0 ]
