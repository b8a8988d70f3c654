// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commit.h"
#include "console.h"
#include "hash.h"
#include "lock.h"
#include "mailbag.h"
#include "process.h"
#include "record_store.h"
#include "rewrite.h"

namespace {

// Another run keeps the directory: the user learns at once why nothing
// moves.
void say_waiting() {
  say(WAITING);
  send_console();
}

struct Run {
  std::vector<std::string> names;  // what the directory holds, read once
  std::vector<Refused> refused;    // interrupted runs left as they were
  Mailbag mailbag;
  uint32_t count = 0;  // the records the index file holds, once within MAX_RECORDS
  RecordStore store;
  DirectoryLock lock;
  int index_fd = -1;
  int summary_fd = -1;
  uint64_t list_start = 0;
  FileId old_summary;  // what the run read of the old files
  FileId old_index;
  Buffer new_index;  // the sorted index
  sigset_t signals_before{};
};

// What interrupted runs left is made whole again, with the lock held and
// before the mailbag is looked for; what was done is said on a line of its
// own. Where the file system has no lock, the wait for a live run holds no
// signal; the recovery holds every one.
int recover_interrupted(Run* run) {
  FileOps ops;
  if (!has_leftovers(run->names)) return EXIT_OK;
  flush_console();  // a recovery may wait for a live run, and for the disk
  std::vector<Leftover> runs;
  std::vector<std::string> left_alone;
  Fault fault;
  if (!ready_to_recover(ops, run->lock, run->names, &runs, &run->refused, &left_alone, &fault,
                        say_waiting))
    return report(Failure::RECOVER, fault.file.c_str(), describe(fault).c_str());
  for (const std::string& name : left_alone) say(LEFT_ALONE, name.c_str());
  std::vector<Recovered> recovered;
  sigset_t before;
  hold_signals(&before);
  recover(ops, runs, &recovered, &run->refused);
  for (const Recovered& bag : recovered) {
    if (bag.what == Recovered::FINISHED)
      say(RECOVERED_FINISHED, bag.index.c_str(), bag.summary.c_str());
    if (bag.what == Recovered::CLEARED) say(RECOVERED_CLEARED, bag.index.c_str());
  }
  // Everything said goes out before a held signal may end the run.
  flush_console();
  fflush(stdout);
  restore_signals(before);
  return EXIT_OK;
}

// An interrupted run that a recovery had to leave as it was stops a sort
// of its own mailbag, and of no other; where there is no mailbag to sort,
// the first of them is told.
int refusal_for(const Run& run, const std::string* index) {
  for (const Refused& refused : run.refused) {
    // A leftover named after the summary file tells the index file's name
    // in the summary's case, which need not be the index file's own.
    if (index && !name_matches(refused.index.c_str(), index->c_str(), false)) continue;
    if (refused.busy) return report(Failure::IN_USE, refused.index.c_str());
    return report(Failure::RECOVER, refused.fault.file.c_str(), describe(refused.fault).c_str());
  }
  return EXIT_OK;
}

// Every run ends here: the console is flushed before a held signal may stop
// the process. A console that cannot be written does not change the status.
int end_run(Run* run, int status) {
  end_console();
  fflush(stdout);
  restore_signals(run->signals_before);
  return status;
}

int sort_mailbag(Run& run) {
  Mailbag& bag = run.mailbag;
  FileOps ops;
  say(BANNER);
  // The lock comes before the directory is read: a run that held it may
  // have been stopped midway, and what it left is seen in the one read.
  flush_console();  // the lock may wait for another run
  bool locked = lock_directory(&run.lock, say_waiting);
  if (!ops.list(&run.names))
    return end_run(&run, report(Failure::RECOVER, "MAIL?IDX.JOV", strerror(errno)));
  if (locked) {
    if (int status = recover_interrupted(&run); status != EXIT_OK) return end_run(&run, status);
  }
  if (!locate_mailbag(run.names, &bag.index_name, &bag.index_size)) {
    int status = refusal_for(run, nullptr);
    return end_run(&run, status != EXIT_OK ? status : report(Failure::NO_INDEX));
  }
  if (int status = refusal_for(run, &bag.index_name); status != EXIT_OK)
    return end_run(&run, status);
  uint64_t records = bag.index_size / INDEX_RECORD_SIZE;
  say(COUNT_LINE, bag.index_name.c_str(), static_cast<unsigned long long>(records),
      static_cast<unsigned long long>(records) * SORT_RECORD_SIZE);
  if (records > MAX_RECORDS) return end_run(&run, report(Failure::TOO_MANY_RECORDS, MAX_RECORDS));
  run.count = static_cast<uint32_t>(records);
  if (!locate_summary(run.names, bag.index_name, &bag.summary_name))
    return end_run(&run, report(Failure::NO_SUMMARY, bag.summary_name.c_str()));
  if (!allocate_record_store(run.count, &run.store))
    return end_run(&run,
                   report(Failure::NO_HEAP, static_cast<unsigned long long>(available_memory())));
  if (!locked) return end_run(&run, report(Failure::IN_USE, bag.index_name.c_str()));
  if ((run.index_fd = open_index(bag.index_name, &bag.index_opened)) < 0)
    return end_run(&run, report(Failure::INDEX_OPEN, bag.index_name.c_str()));
  if ((run.summary_fd = open_summary(bag.summary_name, &bag.summary_opened)) < 0)
    return end_run(&run, report(Failure::SUMMARY_OPEN, bag.summary_name.c_str()));

  LoadResult loaded{};
  {
    // The reader's block and the old index go before the sort, for later
    // blocks to reuse: the store holds a copy of every index record.
    ContentHash summary_hash;
    LineReader summary(run.summary_fd);
    summary.hash_into(&summary_hash);
    run.list_start = find_list_start(&summary);
    Buffer index = read_file(run.index_fd, bag.index_size);
    loaded = load_records(&summary, index.bytes(), run.count, &run.store);
    // What the run read of each old file tells it from any other, should
    // the run be stopped.
    summary.hash_taken();
    auto opened_size = static_cast<uint64_t>(bag.summary_opened.st_size);
    run.old_summary = {opened_size, summary.position(), summary_hash.value()};
    run.old_index = {index.size, index.size, hash_bytes(index.bytes())};
  }
  if (loaded.outcome == LoadResult::OUT_OF_LINES)
    return end_run(&run, report(Failure::OUT_OF_LINES, bag.summary_name.c_str()));
  if (loaded.outcome == LoadResult::OUT_OF_RECORDS)
    return end_run(&run, report(Failure::OUT_OF_RECORDS, bag.index_name.c_str()));
  if (loaded.outcome == LoadResult::BAD_LINE)
    return end_run(&run, report(Failure::BAD_LINE, static_cast<unsigned long long>(loaded.line),
                                bag.summary_name.c_str()));
  say(RECORDS_TOTAL, static_cast<int>(run.count));

  sort_records(&run.store);
  say(SORT_DONE);

  hold_signals(&run.signals_before);
  say(REWRITING);
  ListWriter list(&run.store, &run.new_index);
  Fault fault;
  NewPair pair{&bag,           run.old_summary, run.old_index, run.index_fd,
               run.summary_fd, run.list_start,  &list,         run.new_index.bytes()};
  // The commit closes both old files before the first rename.
  if (!commit_pair(ops, pair, &fault))
    return end_run(&run, report(Failure::REWRITE, fault.file.c_str(), describe(fault).c_str()));
  return end_run(&run, EXIT_OK);
}

enum class Option { NONE, HELP, VERSION, UNKNOWN };

// The option the run answers: the first argument that begins with "-" and
// is none of -h, --help, -V and --version, in |*unknown|, wherever it
// stands, for a user who types -n or --dry-run to be careful must not have
// the mailbag sorted; else the first of those four. A lone "-" is a word,
// not an option: it and every other argument are ignored, since a mail
// reader may pass a path or a word.
Option find_option(int argc, char** argv, const char** unknown) {
  Option found = Option::NONE;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    Option option = Option::NONE;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)
      option = Option::HELP;
    else if (strcmp(arg, "-V") == 0 || strcmp(arg, "--version") == 0)
      option = Option::VERSION;
    else if (arg[0] == '-' && arg[1] != '\0')
      option = Option::UNKNOWN;
    if (option == Option::UNKNOWN) {
      *unknown = arg;
      return option;
    }
    if (found == Option::NONE) found = option;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  start_console();
  const char* unknown = nullptr;
  Option option = find_option(argc, argv, &unknown);
  if (option == Option::UNKNOWN) {
    fprintf(stderr, UNKNOWN_OPTION, unknown);
    return EXIT_USAGE;
  }
  if (option != Option::NONE) {
    if (option == Option::HELP)
      say(USAGE, MAX_STORE_RECORDS, LOCK_WAIT_SECONDS, MAX_RECORDS);
    else
      say(VERSION_LINE, JOV_VERSION);
    fflush(stdout);
    return EXIT_OK;
  }
  Run run;
  sigprocmask(SIG_BLOCK, nullptr, &run.signals_before);
  try {
    return sort_mailbag(run);
  } catch (const std::bad_alloc&) {
    // Memory that a limit keeps from the run ends it like a refused store.
    return end_run(&run,
                   report(Failure::NO_HEAP, static_cast<unsigned long long>(available_memory())));
  }
}
