#!/bin/sh
# On a file system that is full, jov-sort must end with status 9 and leave
# both files exactly as they were, with no temporary file beside them.
# Needs root, to mount a small tmpfs in a private mount namespace.
set -eu
jov_sort=$1
if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting a tmpfs needs root"
  exit 77
fi
. "$(dirname "$0")/mailbag.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fs" "$work/before"

make_mailbag "$work/before" 2000 97

status=0
unshare -m sh -c '
  set -eu
  work=$1 jov_sort=$2
  mount -t tmpfs -o size=512k tmpfs "$work/fs" || exit 77
  cp "$work/before/SUMMARYA.JOV" "$work/before/MAILAIDX.JOV" "$work/fs/"
  dd if=/dev/zero of="$work/fs/filler" bs=4096 2>/dev/null || true
  cd "$work/fs"
  set +e
  "$jov_sort" > "$work/output"
  echo $? > "$work/status"
  set -e
  ls -A > "$work/listing"
  cp SUMMARYA.JOV MAILAIDX.JOV "$work/"
' sh "$work" "$jov_sort" || status=$?
if [ "$status" = 77 ]; then
  echo "skipped: cannot mount a tmpfs here"
  exit 77
fi
[ "$status" = 0 ] || { echo "the namespace script failed with $status"; exit 1; }

fail=0
[ "$(cat "$work/status")" = 9 ] || { echo "status $(cat "$work/status"), not 9"; fail=1; }
grep -q 'Unable to rewrite SUMMARYA.JOV - No space left on device - exiting' "$work/output" ||
  { echo "unexpected output:"; cat "$work/output"; fail=1; }
cmp "$work/before/SUMMARYA.JOV" "$work/SUMMARYA.JOV" || fail=1
cmp "$work/before/MAILAIDX.JOV" "$work/MAILAIDX.JOV" || fail=1
[ "$(cat "$work/listing" | tr '\n' ' ')" = "MAILAIDX.JOV SUMMARYA.JOV filler " ] ||
  { echo "left behind: $(cat "$work/listing")"; fail=1; }
[ $fail = 0 ] && echo "full disk: status 9, both files unchanged, nothing left behind"
exit $fail
