#!/bin/bash
# Runs jov-sort on the file systems a mailbag may live on besides that of
# /tmp: ext2, xfs and btrfs on loop devices, exFAT (exfat-fuse, which wants
# a loop device too) and FAT32 (fusefat) through FUSE. On each, a run must
# give the console bytes, status and files a run on a tmpfs gives, and
# leave nothing else; and a SIGKILL at each system call of a run, followed
# by one ordinary run, must end as one undisturbed run does. The mailbag's
# files are dated an hour back, as a packet unzipped with its dates is: the
# new files of a run are then the only young ones.
# Each file system is made in a sparse image in /tmp and mounted in a
# private mount namespace; one that cannot be made or mounted here is
# skipped, and says why. Needs root.
#
# With JOV_EVERY_STOP=1, kill_test.sh runs on each file system as well:
# every signal at every call, and the failed undos. Each file system's
# lines are printed as soon as they are known, so that a line comes at
# least every half minute.
#
# Inside a namespace, each file system's part runs as
# filesystems_test.sh JOV_SORT FILE_SYSTEM WORK.
set -u
export LC_ALL=C
jov_sort=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/interrupt.sh"

# Sparse, so it costs only what the file system writes; xfs needs 300 MB.
IMAGE_SIZE=300M
declare -A MKFS_PACKAGE=([ext2]=e2fsprogs [xfs]=xfsprogs [btrfs]=btrfs-progs)

skip() {
  echo "skipped $1: $2"
  exit 77
}

needs() {
  command -v "$1" > /dev/null || skip "$fs" "$1 is not installed (Debian package $2)"
}

# Makes the image of $fs and mounts it on $mount, unmounting it again when
# the namespace's script ends.
mount_filesystem() {
  local image=$outer/$fs.img loop
  truncate -s "$IMAGE_SIZE" "$image"
  mkdir "$mount"
  case $fs in
    ext2 | xfs | btrfs)
      local force=-f
      [ $fs = ext2 ] && force=-F
      needs "mkfs.$fs" "${MKFS_PACKAGE[$fs]}"
      "mkfs.$fs" -q $force "$image" > /dev/null 2>&1 || skip "$fs" "mkfs.$fs failed"
      losetup -f > /dev/null 2>&1 || skip "$fs" "no loop device"
      mount -o loop "$image" "$mount" 2> "$outer/$fs.log" ||
        skip "$fs" "cannot mount it: $(cat "$outer/$fs.log")" ;;
    exfat)
      needs mkfs.exfat exfatprogs
      needs mount.exfat-fuse exfat-fuse
      [ -c /dev/fuse ] || skip "$fs" "no /dev/fuse"
      mkfs.exfat "$image" > /dev/null 2>&1 || skip "$fs" "mkfs.exfat failed"
      loop=$(losetup -f --show "$image" 2> /dev/null) || skip "$fs" "no loop device"
      mount.exfat-fuse "$loop" "$mount" > "$outer/$fs.log" 2>&1
      # Detached now, the loop device goes once the file system is unmounted.
      losetup -d "$loop"
      mountpoint -q "$mount" || skip "$fs" "cannot mount it: $(cat "$outer/$fs.log")" ;;
    fat32)
      needs mkfs.vfat dosfstools
      needs fusefat fusefat
      [ -c /dev/fuse ] || skip "$fs" "no /dev/fuse"
      mkfs.vfat -F 32 "$image" > /dev/null 2>&1 || skip "$fs" "mkfs.vfat failed"
      fusefat -o rw+ "$image" "$mount" > "$outer/$fs.log" 2>&1
      mountpoint -q "$mount" || skip "$fs" "cannot mount it: $(cat "$outer/$fs.log")" ;;
  esac
  # shellcheck disable=SC2064
  trap "umount '$mount'" EXIT
}

# The part of one file system, in its own mount namespace; the mailbag and
# what a tmpfs run gives are in $outer. Prints one line for the plain run
# and one for the kills.
on_filesystem() {
  local status console="as on a tmpfs" differs failed=0
  mount_filesystem
  work=$mount
  cp -R "$outer/old" "$outer/expected" "$work/"
  cp -R "$work/old" "$work/plain"
  date_back "$work/plain"
  (cd "$work/plain" && "$jov_sort" > "$work/output" 2>&1 < /dev/null)
  status=$?
  differs=$(compare_directories "$work/expected" "$work/plain")
  cmp -s "$work/output" "$outer/output" || console=$(tr '\r\n' '  ' < "$work/output")
  if [ $status = "$(cat "$outer/status")" ] && [ "$console" = "as on a tmpfs" ] && [ -z "$differs" ]; then
    echo "$fs: a run gives what it gives on a tmpfs"
  else
    echo "FAIL: $fs: a run gives status $status (on a tmpfs $(cat "$outer/status")), output $console," \
      "${differs:-the same files}"
    failed=1
  fi
  cp -R "$work/old" "$work/traced"
  date_back "$work/traced"
  (cd "$work/traced" && strace -f -qq -o "$outer/$fs.trace" "$jov_sort" > /dev/null 2>&1 < /dev/null)
  # Both files are mapped on the local file systems that date a change to
  # the nanosecond, and read through FUSE: the mmaps of the descriptors
  # that the mailbag's names were opened on, while they are open.
  local mapped expected=2
  mapped=$(awk '
    /openat\(AT_FDCWD, "(MAILAIDX|SUMMARYA)\.JOV"/ { mailbag[$NF] = 1 }
    / close\(/ { split($2, call, /[()]/); delete mailbag[call[2]] }
    / mmap\(NULL, / { fd = $6; sub(/,$/, "", fd); if (fd in mailbag) mapped++ }
    END { print mapped + 0 }' "$outer/$fs.trace")
  case $fs in exfat | fat32) expected=0 ;; esac
  if [ "$mapped" != $expected ]; then
    echo "FAIL: $fs: $mapped of the mailbag's files mapped, not $expected"
    failed=1
  fi
  call_points "$outer/$fs.trace" | cut -d ' ' -f 1,2 |
    try_points "$fs: SIGKILL at each call" "signal=KILL:when=%s" || failed=1
  if [ -n "${JOV_EVERY_STOP:-}" ]; then
    one_at_a_time=
    [ "$fs" = fat32 ] && one_at_a_time=1
    set -o pipefail
    JOV_ONE_AT_A_TIME=$one_at_a_time TMPDIR=$mount bash "$here/kill_test.sh" "$jov_sort" |
      sed -u "s/^/$fs: /" || failed=1
    set +o pipefail
  fi
  return $failed
}

if [ $# = 3 ]; then
  fs=$2 outer=$3 mount=$3/$2
  on_filesystem
  exit
fi

[ "$(id -u)" = 0 ] || skip "every file system" "making and mounting file systems needs root"
command -v strace > /dev/null || skip "every file system" "strace is not installed"
unshare -m true 2> /dev/null || skip "every file system" "no private mount namespace here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prepare_mailbag "$work/old"

# What a run on a tmpfs gives: the output, the status and the directory.
unshare -m bash -c '
  mkdir "$1/tmpfs" && mount -t tmpfs tmpfs "$1/tmpfs" && cp -R "$1/old" "$1/tmpfs/run" &&
    cd "$1/tmpfs/run" || exit 1
  "$2" > "$1/output" 2>&1 < /dev/null
  echo $? > "$1/status"
  cp -R . "$1/expected"
' sh "$work" "$jov_sort" || { echo "FAIL: cannot run on a tmpfs"; exit 1; }

passed=0 failed=0
for fs in ext2 xfs btrfs exfat fat32; do
  unshare -m bash "$0" "$jov_sort" "$fs" "$work"
  case $? in
    0) passed=$((passed + 1)) ;;
    77) ;;
    *) failed=$((failed + 1)) ;;
  esac
done
[ $failed = 0 ] || exit 1
[ $passed -gt 0 ] || exit 77
