# shellcheck shell=bash
# Sourced by the bash tests that stop jov-sort in the middle of a run and
# then run it once more. They set $jov_sort and $work, and keep in $work/old
# a directory as it was before any run and in $work/expected the same
# directory after one undisturbed run.

. "$(dirname "${BASH_SOURCE[0]}")/mailbag.sh"

# A mailbag's directory holds other files too, and no run may touch them:
# the mail reader's, and a hidden file like those older versions of jov-sort
# left behind, which may hold the only old copy of a file.
prepare_mailbag() {
  make_mailbag "$1" 30 7
  printf 'reader settings\r\n' > "$1/READER.CFG"
  printf 'an old summary file\r\n' > "$1/.SUMMARYA.JOV.0123456789ab"
}

# call_points TRACE prints a line for each system call of a run traced by
# strace -o TRACE: its name, its count among the calls of that name, and 1
# from the call that creates the run's first new file on (the commit of the
# new pair), else 0.
call_points() {
  sed -E 's/^[0-9]+ +//' "$1" | awk 'match($0, /^[a-z0-9_]+\(/) {
    name = substr($0, 1, RLENGTH - 1)
    if (name ~ /^open/ && /O_CREAT|O_TMPFILE/) replacing = 1
    print name, ++seen[name], replacing + 0
  }'
}

# compare_directories EXPECTED DIR prints a word for each way in which DIR
# differs from EXPECTED: pair_differs (a mailbag file differs or is gone),
# more_files, files_missing, file_changed; nothing when it holds the same
# names and bytes.
compare_directories() {
  local line kind
  local -A seen=()
  while IFS= read -r line; do
    case $line in
      "Only in $2"*) kind=more_files ;;
      "Only in $1: SUMMARYA.JOV" | "Only in $1: MAILAIDX.JOV") kind=pair_differs ;;
      "Only in $1"*) kind=files_missing ;;
      *"/SUMMARYA.JOV and "* | *"/MAILAIDX.JOV and "*) kind=pair_differs ;;
      *) kind=file_changed ;;
    esac
    [ -n "${seen[$kind]:-}" ] || echo $kind
    seen[$kind]=1
  done < <(diff -rq "$1" "$2" 2>&1)
}

# held SIGNAL succeeds for a signal that a run holds while it changes the
# files: the run then ends with the old pair or the new pair in place and
# nothing beside it, with no later run needed. Only the faults a run may
# raise itself, and SIGKILL, act at once.
HELD_SIGNALS="USR1 ALRM INT TERM HUP"
held() {
  case " $HELD_SIGNALS " in *" $1 "*) return 0 ;; esac
  return 1
}

# A packet comes from elsewhere, unzipped with the dates it had: its files
# are older than any run on it.
date_back() {
  find "$1" -mindepth 1 -exec touch -h -d '1 hour ago' {} +
}

# disturbed_run RUN NAME INJECTION [SIGNAL] runs jov-sort in RUN, a copy of
# $work/old, under strace with INJECTION on its calls named NAME, then once
# more plainly, and prints how RUN differs from one undisturbed run's
# directory (and the second run's status unless 0): nothing when it does
# not. With a SIGNAL the run holds, RUN must be whole already before the
# second run (else "not_whole_after_the_signal").
disturbed_run() {
  local run=$1 status
  shift
  rm -rf "$run" && cp -R "$work/old" "$run" && date_back "$run"
  (cd "$run" && strace -f -qq -o /dev/null -e trace="$1" -e inject="$1:$2" "$jov_sort" < /dev/null \
    > /dev/null) 2> /dev/null
  if [ -n "${3:-}" ] && held "$3" && [ -n "$(compare_directories "$work/expected" "$run")" ] &&
    [ -n "$(compare_directories "$work/old" "$run")" ]; then
    echo not_whole_after_the_signal
  fi
  (cd "$run" && "$jov_sort" < /dev/null > /dev/null 2>&1)
  status=$?
  [ $status = 0 ] || echo "status_$status"
  compare_directories "$work/expected" "$run"
}

# try_points LABEL INJECTION [SIGNAL] reads points "NAME N" and makes a
# disturbed run at each, with INJECTION's %s replaced by N; prints the
# figures for LABEL and the points that ended wrong, by how. Fails if any
# did. Each call has a directory of its own, so that several can run at
# once.
try_points() {
  local label=$1 template=$2 signal=${3:-} name n what kind points=0 wrong=0 line run
  local -A at=()
  run=$(mktemp -d "$work/run.XXXXXX")
  while read -r name n; do
    # shellcheck disable=SC2059
    what=$(disturbed_run "$run" "$name" "$(printf "$template" "$n")" "$signal")
    points=$((points + 1))
    [ -z "$what" ] && continue
    wrong=$((wrong + 1))
    for kind in $what; do at[$kind]+=" $name#$n"; done
  done
  line="$label: $points points, $wrong ended wrong"
  for kind in "${!at[@]}"; do line+="; ${kind//_/ } at${at[$kind]}"; done
  echo "$line"
  rm -rf "$run"
  [ $wrong = 0 ]
}
