// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "console.h"
#include "mailbag.h"
#include "process.h"
#include "record_store.h"
#include "replace.h"
#include "rewrite.h"

namespace {

struct Run {
  Mailbag mailbag;
  uint32_t count = 0;  // the records the index file holds, once within MAX_RECORDS
  RecordStore store;
  int lock_fd = -1;
  int index_fd = -1;
  int summary_fd = -1;
  uint64_t list_start = 0;
  Buffer new_index;  // the sorted index
  sigset_t signals_before{};
};

// What interrupted runs left is made whole again, with every signal held,
// before the directory search and once more when the run holds the lock;
// what was done is said on a line of its own.
int recover_interrupted(Run* run) {
  FileOps ops;
  std::vector<Recovered> recovered;
  ReplaceError error;
  sigset_t before;
  hold_signals(&before);
  flush_console();  // a recovery may wait for the lock, and for the disk
  Recovery outcome = recover(ops, &run->lock_fd, &recovered, &error);
  for (const Recovered& bag : recovered) {
    const char* index = bag.index_name.c_str();
    const char* summary = bag.summary_name.c_str();
    if (bag.what == Recovered::FINISHED) say(RECOVERED_FINISHED, index, summary);
    if (bag.what == Recovered::RESTORED) say(RECOVERED_RESTORED, index, summary);
    if (bag.what == Recovered::CLEARED) say(RECOVERED_CLEARED, index);
  }
  int status = EXIT_OK;
  if (outcome == Recovery::IN_USE) status = report(Failure::IN_USE, error.file.c_str());
  if (outcome == Recovery::FAILED)
    status = report(Failure::RECOVER, error.file.c_str(), describe(error).c_str());
  // Everything said goes out before a held signal may end the run.
  flush_console();
  fflush(stdout);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return status;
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
  say(BANNER);
  if (int status = recover_interrupted(&run); status != EXIT_OK) return end_run(&run, status);
  if (!locate_mailbag(&bag.index_name, &bag.index_size))
    return end_run(&run, report(Failure::NO_INDEX));
  uint64_t records = bag.index_size / INDEX_RECORD_SIZE;
  say(COUNT_LINE, bag.index_name.c_str(), static_cast<unsigned long long>(records),
      static_cast<unsigned long long>(records) * SORT_RECORD_SIZE);
  if (records > MAX_RECORDS) return end_run(&run, report(Failure::TOO_MANY_RECORDS, MAX_RECORDS));
  run.count = static_cast<uint32_t>(records);
  if (!locate_summary(bag.index_name, &bag.summary_name))
    return end_run(&run, report(Failure::NO_SUMMARY, bag.summary_name.c_str()));
  if (!allocate_record_store(run.count, &run.store))
    return end_run(&run,
                   report(Failure::NO_HEAP, static_cast<unsigned long long>(available_memory())));
  flush_console();  // the lock may wait for another run
  if (!lock_directory(&run.lock_fd))
    return end_run(&run, report(Failure::IN_USE, bag.index_name.c_str()));
  // A run that held the lock meanwhile may have been stopped midway: what
  // it left is made whole before the mailbag is read.
  if (int status = recover_interrupted(&run); status != EXIT_OK) return end_run(&run, status);
  if ((run.index_fd = open_index(bag.index_name, &bag.index_opened)) < 0)
    return end_run(&run, report(Failure::INDEX_OPEN, bag.index_name.c_str()));
  if ((run.summary_fd = open_summary(bag.summary_name, &bag.summary_opened)) < 0)
    return end_run(&run, report(Failure::SUMMARY_OPEN, bag.summary_name.c_str()));

  LoadResult loaded{};
  {
    // The reader's block and the old index go before the sort, for later
    // blocks to reuse: the store holds a copy of every index record.
    LineReader summary(run.summary_fd);
    run.list_start = find_list_start(&summary);
    Buffer index = read_file(run.index_fd, bag.index_size);
    loaded = load_records(&summary, index.bytes(), run.count, &run.store);
  }
  if (loaded.outcome == LoadResult::OUT_OF_LINES)
    return end_run(&run, report(Failure::OUT_OF_LINES, bag.summary_name.c_str()));
  if (loaded.outcome == LoadResult::OUT_OF_RECORDS)
    return end_run(&run, report(Failure::OUT_OF_RECORDS, bag.index_name.c_str()));
  if (loaded.outcome == LoadResult::BAD_LINE)
    return end_run(&run, report(Failure::BAD_LINE, static_cast<unsigned long long>(loaded.line),
                                bag.summary_name.c_str()));
  close(run.index_fd);
  say(RECORDS_TOTAL, static_cast<int>(run.count));

  sort_records(&run.store);
  say(SORT_DONE);

  hold_signals(&run.signals_before);
  say(REWRITING);
  ListWriter list(&run.store, &run.new_index);
  FileOps ops;
  ReplaceError error;
  NewSummary new_summary{run.summary_fd, run.list_start, &list};
  if (!replace_mailbag(ops, bag, new_summary, run.new_index.bytes(), &error))
    return end_run(&run, report(Failure::REWRITE, error.file.c_str(), describe(error).c_str()));
  close(run.summary_fd);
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
