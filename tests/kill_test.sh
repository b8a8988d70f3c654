#!/bin/bash
# Stops jov-sort at each system call of a run in turn and then runs it once
# more: the directory must then hold what one undisturbed run leaves (its
# pair of files byte for byte, the other files as they were, nothing more),
# and the second run must succeed. The stops (strace's fault injection):
# - a signal at the call:
#     signal  stands for                                  held by a run
#     KILL    a crash, a power cut                        no (cannot be)
#     USR1    a signal the run does not expect            yes
#     ALRM    an interval timer that survived exec        yes
#     INT     Ctrl-C                                      yes
#     TERM    a shutdown, kill                            yes
#     HUP     a terminal closed under the run             yes
#   a held signal waits while the run changes the files, so that right
#   after the run the directory already holds the old or the new pair and
#   nothing else (interrupt.sh's HELD_SIGNALS);
# - a call of the commit that fails with EIO, and every later call of the
#   same name too, so that undoing it fails as well.
# The directory is made under $TMPDIR (/tmp), so the test can be run on any
# file system.
set -u
export LC_ALL=C
jov_sort=$1
if ! command -v strace > /dev/null; then
  echo "skipped: strace is not installed"
  exit 77
fi
. "$(dirname "$0")/interrupt.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prepare_mailbag "$work/old"
cp -R "$work/old" "$work/expected"
(cd "$work/expected" && "$jov_sort" > /dev/null) || { echo "FAIL: an undisturbed run failed"; exit 1; }
# Sorting a sorted mailbag changes nothing, so a run after a stop that left
# the new pair must end as one run does.
cp -R "$work/expected" "$work/again"
if ! (cd "$work/again" && "$jov_sort" > /dev/null) ||
  [ -n "$(compare_directories "$work/expected" "$work/again")" ]; then
  echo "FAIL: a second run changed the sorted mailbag"
  exit 1
fi
cp -R "$work/old" "$work/traced"
if ! (cd "$work/traced" && strace -f -qq -o "$work/trace" "$jov_sort" > /dev/null); then
  echo "skipped: strace cannot trace here"
  exit 77
fi
call_points "$work/trace" > "$work/points"

# The stops of each kind are tried at once, each kind in its own
# directory, and their figures shown in this order.
# shellcheck disable=SC2206  # one word per signal
stops=(KILL $HELD_SIGNALS EIO)
declare -A tries
for stop in "${stops[@]}"; do
  if [ $stop = EIO ]; then
    awk '$3 == 1 { print $1, $2 }' "$work/points" |
      try_points "EIO from a call of the commit on" "error=EIO:when=%s+"
  else
    cut -d ' ' -f 1,2 "$work/points" | try_points "SIG$stop" "signal=$stop:when=%s" "$stop"
  fi > "$work/$stop.figures" &
  tries[$stop]=$!
  # A FUSE daemon that serves one request at a time (fusefat) mixes up runs
  # that overlap: there, each kind waits for the one before, and its
  # figures are shown as soon as they are known.
  if [ -n "${JOV_ONE_AT_A_TIME:-}" ]; then
    wait "${tries[$stop]}"
    echo $? > "$work/$stop.status"
    cat "$work/$stop.figures"
  fi
done
failures=0
for stop in "${stops[@]}"; do
  if [ -n "${JOV_ONE_AT_A_TIME:-}" ]; then
    [ "$(cat "$work/$stop.status")" = 0 ] || failures=$((failures + 1))
    continue
  fi
  wait "${tries[$stop]}" || failures=$((failures + 1))
  cat "$work/$stop.figures"
done
[ $failures = 0 ]
