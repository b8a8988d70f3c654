#include "driver.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commit.h"
#include "console.h"
#include "hash.h"
#include "lock.h"
#include "mailbag.h"
#include "names.h"
#include "record_store.h"
#include "recovery.h"
#include "rewrite.h"

namespace {

// Another run keeps the directory: the user learns at once why nothing
// moves.
void say_waiting() {
  say(WAITING);
  send_console();
}

struct Run {
  Run(FileSystem& file_system, Platform& system) : fs(file_system), platform(system) {}
  FileSystem& fs;
  Platform& platform;
  std::vector<std::string> names;  // what the directory holds, read once
  std::vector<Refused> refused;    // interrupted runs left as they were
  Mailbag mailbag;
  uint32_t count = 0;  // the records the index file holds, once within MAX_RECORDS
  RecordStore store;
  DirectoryLock lock;
  File index_file;
  File summary_file;
  uint64_t list_start = 0;
  FileBytes list;      // the old message list's bytes, and the old index file's,
  FileBytes index;     // which the store's entries point into
  FileId old_summary;  // what the run read of the old files
  FileId old_index;
};

// What interrupted runs left is made whole again, with the lock held and
// before the mailbag is looked for; what was done is said on a line of its
// own. Where the file system has no lock, the wait for a live run holds no
// signal; the recovery holds every one.
int recover_interrupted(Run* run) {
  if (!has_leftovers(run->names)) return EXIT_OK;
  flush_console();  // a recovery may wait for a live run, and for the disk
  std::vector<Leftover> runs;
  std::vector<std::string> left_alone;
  Fault fault;
  if (!ready_to_recover(run->fs, run->platform, run->lock, run->names, &runs, &run->refused,
                        &left_alone, &fault, say_waiting))
    return report(Failure::RECOVER, fault.file.c_str(), describe(fault).c_str());
  for (const std::string& name : left_alone) say(LEFT_ALONE, name.c_str());
  std::vector<Recovered> recovered;
  run->platform.hold_signals();
  recover(run->fs, runs, &recovered, &run->refused);
  for (const Recovered& bag : recovered) {
    if (bag.what == Recovered::FINISHED)
      say(RECOVERED_FINISHED, bag.index.c_str(), bag.summary.c_str());
    if (bag.what == Recovered::CLEARED) say(RECOVERED_CLEARED, bag.index.c_str());
  }
  // Everything said goes out before a held signal may end the run.
  send_console();
  run->platform.release_signals();
  return EXIT_OK;
}

// An interrupted run that a recovery had to leave as it was stops a sort
// of its own mailbag, and of no other; where there is no mailbag to sort,
// the first of them is told.
int refusal_for(const Run& run, const std::string* index) {
  for (const Refused& refused : run.refused) {
    // A leftover named after the summary file tells the index file's name
    // in the summary's case, which need not be the index file's own.
    if (index && !name_matches(refused.index, index->c_str(), false)) continue;
    if (refused.busy) return report(Failure::IN_USE, refused.index.c_str());
    return report(Failure::RECOVER, refused.fault.file.c_str(), describe(refused.fault).c_str());
  }
  return EXIT_OK;
}

// Every run ends here: the console is flushed before a held signal may stop
// the process. A console that cannot be written does not change the status.
int end_run(Run* run, int status) {
  end_console();
  run->platform.release_signals();
  return status;
}

// Loads the open pair into the store: the preamble passed over, the
// list's bytes and the index file's taken, an entry made for each message.
// What the run read of each old file tells it from any other, should the
// run be stopped: the summary file's bytes up to the end of the list, and
// the index file's.
LoadResult load_mailbag(Run* run) {
  const Mailbag& bag = run->mailbag;
  ContentHash summary_hash;
  uint64_t first_line = 0;
  {
    LineReader summary(run->fs, run->summary_file);
    summary.hash_into(&summary_hash);
    run->list_start = find_list_start(&summary);
    summary.hash_taken();
    first_line = summary.line_number();
  }
  // No list line is longer than one read.
  take_bytes(run->fs, run->summary_file, run->list_start,
             size_t{run->count} * (LINE_BUFFER_SIZE - 1), &run->list);
  take_bytes(run->fs, run->index_file, 0, bag.index_size, &run->index);
  Bytes index = run->index.bytes();
  LoadResult loaded = load_records(run->list.bytes(), first_line, index, run->count, &run->store,
                                   [](uint32_t done) { say_number(RECORDS_READ, done); });
  summary_hash.add(run->list.bytes().first(loaded.list_size));
  run->old_summary = {bag.summary_opened.size, run->list_start + loaded.list_size,
                      summary_hash.value()};
  run->old_index = {index.size(), index.size(), hash_bytes(index)};
  return loaded;
}

int sort_mailbag(Run& run) {
  Mailbag& bag = run.mailbag;
  FileSystem& fs = run.fs;
  say(BANNER);
  // The lock comes before the directory is read: a run that held it may
  // have been stopped midway, and what it left is seen in the one read.
  flush_console();  // the lock may wait for another run
  bool locked = lock_directory(fs, run.platform, &run.lock, say_waiting);
  if (Error error = fs.list(&run.names); error.failed())
    return end_run(&run, report(Failure::RECOVER, INDEX_PATTERN, strerror(error.code)));
  if (locked) {
    if (int status = recover_interrupted(&run); status != EXIT_OK) return end_run(&run, status);
  }
  if (!locate_mailbag(fs, run.names, &bag.index_name, &bag.index_size)) {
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
  if (!locate_summary(fs, run.names, bag.index_name, &bag.summary_name))
    return end_run(&run, report(Failure::NO_SUMMARY, bag.summary_name.c_str()));
  if (!allocate_record_store(run.count, &run.store))
    return end_run(&run, report(Failure::NO_HEAP,
                                static_cast<unsigned long long>(run.platform.available_memory())));
  if (!locked) return end_run(&run, report(Failure::IN_USE, bag.index_name.c_str()));
  if (!open_index(fs, bag.index_name, &run.index_file, &bag.index_opened))
    return end_run(&run, report(Failure::INDEX_OPEN, bag.index_name.c_str()));
  if (!open_summary(fs, bag.summary_name, &run.summary_file, &bag.summary_opened))
    return end_run(&run, report(Failure::SUMMARY_OPEN, bag.summary_name.c_str()));

  LoadResult loaded = load_mailbag(&run);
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

  run.platform.hold_signals();
  say(REWRITING);
  ListWriter list(&run.store, [](uint32_t) { say(RECORDS_WRITTEN); });
  Fault fault;
  NewPair pair{
      &bag,           run.old_summary, run.old_index,    &run.index_file, &run.summary_file,
      run.list_start, &list,           list.new_index(), &run.list,       &run.index};
  // The commit closes both old files before the first rename.
  if (!commit_pair(fs, run.platform, pair, &fault))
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

int jov_sort(int argc, char** argv, FileSystem& fs, Platform& platform) {
  start_console(&platform);
  const char* unknown = nullptr;
  Option option = find_option(argc, argv, &unknown);
  if (option == Option::UNKNOWN) {
    say_error(UNKNOWN_OPTION, unknown);
    return EXIT_USAGE;
  }
  if (option != Option::NONE) {
    if (option == Option::HELP)
      say(USAGE, MAX_STORE_RECORDS, LOCK_WAIT_SECONDS, MAX_RECORDS);
    else
      say(VERSION_LINE, JOV_VERSION);
    send_console();
    return EXIT_OK;
  }
  Run run(fs, platform);
  try {
    return sort_mailbag(run);
  } catch (const std::bad_alloc&) {
    // Memory that a limit keeps from the run ends it like a refused store.
    return end_run(&run, report(Failure::NO_HEAP,
                                static_cast<unsigned long long>(platform.available_memory())));
  }
}
