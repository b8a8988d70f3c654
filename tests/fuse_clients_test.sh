#!/bin/bash
# Two clients of one directory through FUSE: two bindfs mounts of it, each
# of which grants its own flock, so that neither run sees the other's lock.
# Run A, through the first mount, is held still (strace's delay injection)
# at one of two points of its commit:
# - its commit point: its directory fsync after the renames to the record
#   names (its 3rd fsync);
# - its first rename into place, the summary file's (its 3rd rename).
# Meanwhile run B, through the second mount, finishes A's run; then A goes
# on. The FUSE library moves a file that is renamed over while its client
# holds it open aside to ".fuse_hidden…", and removes that name once the
# client closes it; a run that still holds the old files when it renames
# over them would so take B's new file with it. After A, and again after
# one more ordinary run, the directory must hold what one undisturbed run
# leaves in a plain directory (the pair byte for byte, the other files as
# they were) and nothing else, and that run must succeed; A's message must
# say that another run finished its sort.
#
# The first mount trusts what it learnt of a name for a minute
# (entry_timeout). The kernel looks a name up again once it has known it
# longer than that, a second by default, and would then refuse A's rename
# itself, before the FUSE library sees it. Between two clients at work
# the stop lasts milliseconds, well within the second; here it must
# outlast B on a loaded machine.
#
# JOV_FUSE_TRIES (2) sets the tries at each point. Needs root.
set -u
export LC_ALL=C
jov_sort=$1
tries=${JOV_FUSE_TRIES:-2}
. "$(dirname "$0")/interrupt.sh"

# B takes a fraction of a second; A's stop must outlast it.
DELAY_USEC=3000000
renames='?rename,?renameat,?renameat2'

skip() {
  echo "skipped: $1"
  exit 77
}

[ "$(id -u)" = 0 ] || skip "mounting bindfs needs root"
command -v bindfs > /dev/null || skip "bindfs is not installed (Debian package bindfs)"
command -v strace > /dev/null || skip "strace is not installed"
[ -c /dev/fuse ] || skip "no /dev/fuse"
strace -qq -o /dev/null true 2> /dev/null || skip "strace cannot trace here"

work=$(mktemp -d)
mounts=() run_a=
cleanup() {
  if [ -n "$run_a" ]; then
    pkill -KILL -P "$run_a" 2> /dev/null
    kill -KILL "$run_a" 2> /dev/null
    wait "$run_a" 2> /dev/null
  fi
  local mount busy=
  for mount in "${mounts[@]}"; do
    umount "$mount" 2> /dev/null || umount -l "$mount" 2> /dev/null
    mountpoint -q "$mount" && busy=1
  done
  # Never through a mount: that would reach the shared directory.
  [ -z "$busy" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# mount_dir NAME [OPTION...] mounts the shared directory on $work/NAME.
mount_dir() {
  local mount=$work/$1
  shift
  mkdir "$mount"
  mounts+=("$mount")
  bindfs "$@" "$work/dir" "$mount" > "$work/bindfs.log" 2>&1
  mountpoint -q "$mount" || skip "cannot mount bindfs: $(tr '\n' ' ' < "$work/bindfs.log")"
}
mkdir "$work/dir"
mount_dir one -o entry_timeout=60
mount_dir two

prepare_mailbag "$work/old"
cp -R "$work/old" "$work/expected"
(cd "$work/expected" && "$jov_sort" < /dev/null > /dev/null 2>&1) ||
  { echo "FAIL: an undisturbed run in a plain directory fails"; exit 1; }

# stands_at POINT DIR: A stands at POINT, as the shared directory shows.
stands_at() {
  local run=("$2"/.SUMMARYA.JOV.*.run) index=("$2"/.MAILAIDX.JOV.*.run) marker=("$2"/.*.rec)
  case $1 in
    commit) [ -e "${run[0]}" ] && [ -e "${index[0]}" ] ;;
    rename) [ ! -e "${run[0]}" ] && [ -e "${index[0]}" ] && [ -e "${marker[0]}" ] ;;
  esac
}

# What DIR holds beyond what one undisturbed run leaves, and how it
# differs; nothing when it is whole. A file the FUSE library set aside goes
# once its client has closed it, a moment after that client ends.
judged() {
  local i
  for ((i = 0; i < 50; i++)); do
    compgen -G "$1/.fuse_hidden*" > /dev/null || break
    sleep 0.02
  done
  local differs gone beside
  differs=$(compare_directories "$work/expected" "$1" | tr '\n' ' ')
  gone=$(comm -23 <(ls -A "$work/expected") <(ls -A "$1") | tr '\n' ' ')
  beside=$(comm -13 <(ls -A "$work/expected") <(ls -A "$1") | tr '\n' ' ')
  [ -z "$differs" ] || echo "${differs% }${gone:+, gone: ${gone% }}${beside:+, beside it: ${beside% }}"
}

last_line() {
  tr -d '\r' < "$1" | sed -n '$p'
}

# try POINT CALLS N: A held after the 3rd of CALLS; prints a line for the
# log, and fails where the pair did not come out whole.
try() {
  local point=$1 calls=$2 name=$1.$3 before now ended i wrong='' final
  local dir=$work/dir/$name a_status b_status final_status after_a after_final
  cp -R "$work/old" "$dir"
  date_back "$dir"
  before=$EPOCHREALTIME
  (cd "$work/one/$name" && exec strace -f -qq -o /dev/null -e trace="$calls" \
    -e inject="$calls:delay_exit=$DELAY_USEC:when=3" "$jov_sort" < /dev/null > "$work/a.out" 2>&1) &
  run_a=$!
  # A came to the point after the last look that did not find it there.
  for ((i = 0; i < 1000; i++)); do
    now=$EPOCHREALTIME
    stands_at "$point" "$dir" && break
    kill -0 "$run_a" 2> /dev/null || break
    before=$now
    sleep 0.01
  done
  stands_at "$point" "$dir" || wrong+="A never stood at its $point; "
  (cd "$work/two/$name" && "$jov_sort" < /dev/null > "$work/b.out" 2>&1)
  b_status=$?
  ended=$EPOCHREALTIME
  wait "$run_a"
  a_status=$? run_a=
  [ $((${ended/./} - ${before/./})) -lt $DELAY_USEC ] || wrong+="B outlasted A's stop; "
  [ $b_status = 0 ] || wrong+="B: status $b_status ($(last_line "$work/b.out")); "
  grep -q 'Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV' "$work/b.out" ||
    wrong+="B did not finish A's run; "
  # A's message must say what stands: B put A's sorted pair in place.
  grep -q 'another jov-sort finished this sort: the sorted pair stands' "$work/a.out" ||
    wrong+="A's message is not what stands; "
  after_a=$(judged "$dir")
  [ -z "$after_a" ] || wrong+="after A: $after_a; "
  final=one
  [ $(($3 % 2)) = 0 ] && final=two
  (cd "$work/$final/$name" && "$jov_sort" < /dev/null > "$work/final.out" 2>&1)
  final_status=$?
  [ $final_status = 0 ] || wrong+="the next run (mount $final): status $final_status ($(last_line "$work/final.out")); "
  after_final=$(judged "$dir")
  [ -z "$after_final" ] || wrong+="after the next run: $after_final; "
  echo "$point, try $3: A status $a_status: $(last_line "$work/a.out"); B status $b_status"
  [ -z "$wrong" ] || echo "FAIL: $point, try $3: ${wrong%; }"
  [ -z "$wrong" ]
}

failed=0
for point in commit rename; do
  calls=fsync
  [ $point = rename ] && calls=$renames
  for ((n = 1; n <= tries; n++)); do
    try $point "$calls" $n || failed=$((failed + 1))
  done
done
if [ $failed != 0 ]; then
  echo "fuse clients: $failed of $((2 * tries)) tries lost or left something"
  exit 1
fi
echo "fuse clients: $tries tries at each of 2 points, every pair whole, nothing beside it"
