#!/bin/bash
# usage: windows_stops.sh JOV_SORT_EXE STOPPED_RUN_EXE
# jov-sort.exe under wine, stopped at each call of the Windows file layer
# (stopped_run.exe stop N, which ends the process there), then one ordinary
# run: every stop must end whole, status 0 with the sorted pair and nothing
# beside it. The same where the call fails instead, as access denied or a
# sharing violation (EACCES) or a full disk (ENOSPC). Skipped (77) without
# wine.
set -uo pipefail
exe=$(realpath "$1") stopper=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine.sh"

fresh() {
  rm -rf "$work/run" && mkdir "$work/run" && cp "$work/old/"* "$work/run/"
}
mkdir "$work/old" "$work/sorted"
(cd "$work/old" && python3 "$here/../bench/make_mailbag.py" . 30 > /dev/null)
cp "$work/old/"* "$work/sorted/"
(cd "$work/sorted" && "$wine" "$exe" > /dev/null 2>&1)
fresh
calls=$(cd "$work/run" && "$wine" "$stopper" count 2>&1 > /dev/null | tr -d '\r')
[ "$calls" -gt 0 ] 2> /dev/null || { echo "FAIL: stopped_run count said '$calls'"; exit 1; }

points=0 wrong=0
# disturbed HOW N [REASON]: a run stopped or failed at call N, then one more.
disturbed() {
  local status
  fresh
  (cd "$work/run" && "$wine" "$stopper" "$@" > "$work/stopped.out" 2>&1)
  (cd "$work/run" && "$wine" "$exe" > "$work/then.out" 2>&1)
  status=$?
  points=$((points + 1))
  if [ $status != 0 ] || ! diff -r "$work/sorted" "$work/run" > /dev/null; then
    wrong=$((wrong + 1))
    echo "FAIL: $*: then status $status, $(ls -A "$work/run" | tr '\n' ' ')"
    # What both runs said, wine's own complaints included.
    tr -d '\r' < "$work/stopped.out" | tail -n 5 | awk '{ print "  stopped: " $0 }'
    tr -d '\r' < "$work/then.out" | tail -n 5 | awk '{ print "  then: " $0 }'
  fi
}
for ((n = 1; n <= calls; n++)); do
  disturbed stop $n
  disturbed fail $n 13  # EACCES: access denied, a sharing violation
  disturbed fail $n 28  # ENOSPC: the disk full
done
echo "jov-sort.exe under wine, stopped or failed at each of its $calls calls: $points points," \
  "$wrong ended wrong"
[ $wrong = 0 ]
