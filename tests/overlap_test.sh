#!/bin/bash
# Holds one run of jov-sort still at a chosen system call (strace's delay
# injection) while another run, or another program, works on the same
# mailbag, and checks that nothing is scrambled or lost:
# - a second run started while the first stands between its two final
#   renames (its summary file new, its index file not yet) waits for it, and
#   every index record still belongs to its list line;
# - a message appended to both files while a run sorts is still there after
#   the run, which ends with status 9;
# - a summary file cut short while a run holds its list mapped: the run
#   reads zeros where the cut pages were, ends with status 9 and replaces
#   nothing.
set -u
jov_sort=$1
if ! command -v strace > /dev/null; then
  echo "skipped: strace is not installed"
  exit 77
fi
. "$(dirname "$0")/mailbag.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=2000

# Index record j pairs with message count + 1 - j. Bytes 6-7 of each record
# get its thread link (0 here: every subject is another); the first six
# digits stay.
pairs_intact() {
  tr '\000' '0' < "$1/MAILAIDX.JOV" > "$work/index.txt"
  awk -v n=$count -v index_file="$work/index.txt" 'BEGIN { RS = "\r\n" }
    NR > 3 && $0 != "" { lines++; number[lines] = $1 }
    END {
      getline records < index_file
      if (lines != n || length(records) != 12 * n) exit 1
      for (j = 1; j <= n; j++)
        if (number[j] + substr(records, 12 * (j - 1) + 1, 6) != n + 1) exit 1
    }' "$1/SUMMARYA.JOV"
}

if ! strace -qq -o /dev/null true 2> /dev/null; then
  echo "skipped: strace cannot trace here"
  exit 77
fi
failures=0

# The first run waits a second between its two final renames (its 4th:
# each new file is renamed to its record name first). Whichever rename call
# the system has, the C library uses one.
renames='?rename,?renameat,?renameat2'
make_mailbag "$work/two" $count $((count + 1))
(cd "$work/two" && strace -f -qq -o /dev/null -e trace="$renames" \
  -e inject="$renames:delay_enter=1000000:when=4" "$jov_sort" > "$work/first") &
first=$!
sleep 0.3
# The second run makes its files durable only after the first has finished,
# so that what it read decides what the directory holds.
(cd "$work/two" && strace -f -qq -o /dev/null -e trace=fsync \
  -e inject=fsync:delay_enter=1500000:when=1 "$jov_sort" > "$work/second")
second_status=$?
wait $first
first_status=$?
if [ $first_status != 0 ] || [ $second_status != 0 ] || ! pairs_intact "$work/two"; then
  echo "FAIL: two runs: statuses $first_status and $second_status, records beside their lines?"
  failures=$((failures + 1))
fi

# The run waits three seconds before it makes its first new file durable;
# meanwhile a message is added.
make_mailbag "$work/append" $count $((count + 1))
(cd "$work/append" && strace -f -qq -o /dev/null -e trace=fsync \
  -e inject=fsync:delay_enter=3000000:when=1 "$jov_sort" > "$work/output") &
run=$!
sleep 1
printf '9999  GENERAL    From: Late                   Subj: Late\r\n' >> "$work/append/SUMMARYA.JOV"
printf '%06d000000' 9999 >> "$work/append/MAILAIDX.JOV"
wait $run
status=$?
if [ $status != 9 ] || ! grep -q 'Unable to rewrite SUMMARYA.JOV - it changed during the run' "$work/output" ||
  ! tail -c 60 "$work/append/SUMMARYA.JOV" | grep -q 'Subj: Late' ||
  [ "$(tail -c 12 "$work/append/MAILAIDX.JOV")" != 009999000000 ] ||
  [ "$(ls -A "$work/append" | wc -l)" != 2 ]; then
  echo "FAIL: a message added during the run: status $status, output $(tr '\r' ' ' < "$work/output")"
  failures=$((failures + 1))
fi

# The run waits two seconds as it holds its signals, the sort done and the
# list not yet formatted; meanwhile the summary file is cut inside its
# list.
make_mailbag "$work/cut" $count $((count + 1))
cp "$work/cut/MAILAIDX.JOV" "$work/index.before"
(cd "$work/cut" && strace -f -qq -o /dev/null -e trace=rt_sigprocmask \
  -e inject=rt_sigprocmask:delay_enter=2000000:when=1 "$jov_sort" > "$work/output") &
run=$!
sleep 0.5
truncate -s 5000 "$work/cut/SUMMARYA.JOV"
wait $run
status=$?
if [ $status != 9 ] || ! grep -q 'Unable to rewrite SUMMARYA.JOV - it changed during the run' "$work/output" ||
  [ "$(stat -c %s "$work/cut/SUMMARYA.JOV")" != 5000 ] ||
  ! cmp -s "$work/cut/MAILAIDX.JOV" "$work/index.before" ||
  [ "$(ls -A "$work/cut" | wc -l)" != 2 ]; then
  echo "FAIL: a summary file cut short during the run: status $status, output $(tr '\r' ' ' < "$work/output")"
  failures=$((failures + 1))
fi

[ $failures = 0 ] && echo "overlaps: the second run waited; the added message is kept, a cut file left as it was, status 9"
[ $failures = 0 ]
