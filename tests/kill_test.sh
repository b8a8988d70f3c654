#!/bin/bash
# Stops jov-sort at every system call of a run in turn, with SIGKILL, SIGINT
# and SIGTERM (strace's fault injection), and checks what the directory holds
# afterwards: the old pair or the new pair. The one exception allowed is a
# SIGKILL between the two swaps (the new summary file beside the old index
# file); temporary files may be left only by a SIGKILL after they are linked
# in and before the old files are removed.
set -u
jov_sort=$1
if ! command -v strace > /dev/null; then
  echo "skipped: strace is not installed"
  exit 77
fi
. "$(dirname "$0")/mailbag.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_mailbag "$work/old" 45 7
make_mailbag "$work/new" 45 7
(cd "$work/new" && "$jov_sort" > /dev/null) || { echo "the plain run failed"; exit 1; }
make_mailbag "$work/traced" 45 7
if ! (cd "$work/traced" && strace -f -qq -o "$work/trace" "$jov_sort" > /dev/null); then
  echo "skipped: strace cannot trace here"
  exit 77
fi

calls=$(sed -E 's/^[0-9]+ +//' "$work/trace" | grep -oE '^[a-z0-9_]+\(' | tr -d '(' | sort | uniq -c)
failures=0
for signal in KILL INT TERM; do
  points=0 old=0 new=0 between=0 leftovers=0 left_at=""
  while read -r count name; do
    for ((n = 1; n <= count; n++)); do
      run="$work/run"
      rm -rf "$run" && mkdir "$run" && cp "$work/old/"* "$run/"
      (cd "$run" && strace -f -qq -o /dev/null -e trace="$name" \
        -e inject="$name:signal=$signal:when=$n" "$jov_sort" > /dev/null) 2> /dev/null
      points=$((points + 1))
      summary=old index=old
      cmp -s "$run/SUMMARYA.JOV" "$work/new/SUMMARYA.JOV" && summary=new
      cmp -s "$run/MAILAIDX.JOV" "$work/new/MAILAIDX.JOV" && index=new
      cmp -s "$run/SUMMARYA.JOV" "$work/old/SUMMARYA.JOV" || [ $summary = new ] || summary=bad
      cmp -s "$run/MAILAIDX.JOV" "$work/old/MAILAIDX.JOV" || [ $index = new ] || index=bad
      temps=$(cd "$run" && ls -A | grep -vcE '^(SUMMARYA|MAILAIDX)\.JOV$')
      where="$signal at $name #$n"
      case "$summary/$index" in
        old/old) old=$((old + 1)) ;;
        new/new) new=$((new + 1)) ;;
        new/old)
          between=$((between + 1))
          if [ "$signal" != KILL ] || [ "$name" != renameat2 ]; then
            echo "FAIL: $where left the new summary beside the old index"
            failures=$((failures + 1))
          fi ;;
        *)
          echo "FAIL: $where left summary $summary, index $index"
          failures=$((failures + 1)) ;;
      esac
      if [ "$temps" != 0 ]; then
        leftovers=$((leftovers + 1)) left_at="$left_at $name#$n"
        if [ "$signal" != KILL ]; then
          echo "FAIL: $where left a temporary file"
          failures=$((failures + 1))
        fi
      fi
    done
  done <<< "$calls"
  if [ "$signal" = KILL ] && [ "$between" -gt 1 ]; then
    echo "FAIL: $between kill points left the new summary beside the old index"
    failures=$((failures + 1))
  fi
  echo "SIG$signal: $points points: $old old pair, $new new pair, $between between the swaps," \
    "$leftovers with a temporary file left${left_at:+ (at$left_at)}"
done
[ $failures = 0 ]
