// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "console.h"
#include "mailbag.h"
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

// Every block comes from the heap, and what is freed stays there for the
// next block instead of going back to the system: the pages that held the
// old index and the sort keys hold the new list and index, and are not
// touched afresh.
void keep_freed_memory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
}

// A standard descriptor that is closed would be the next one a mailbag file
// is opened on, and console texts would then land in that file.
void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Opens take the lowest free descriptor: this one. Without /dev/null, a
    // directory on which every read and write fails serves as well.
    if (open("/dev/null", O_RDWR) != fd) open("/", O_RDONLY | O_DIRECTORY);
  }
}

// A console that cannot be written, and a file that would grow beyond the
// size limit, make their writes fail instead of ending the process.
void ignore_write_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// Every signal that would end or stop the run while the files are changed
// waits until they are a whole pair and the directory is on disk; only the
// faults a run may raise itself act at once.
void hold_signals(sigset_t* before) {
  sigset_t held;
  sigfillset(&held);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    sigdelset(&held, fault);
  sigprocmask(SIG_BLOCK, &held, before);
}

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
  sigprocmask(SIG_SETMASK, &run->signals_before, nullptr);
  return status;
}

// The figure of |key| in a /proc file of "Key: N kB" lines, in bytes. Read
// without taking memory: it is asked for when there is none to be had.
bool proc_figure(const char* path, const char* key, uint64_t* bytes) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[8192];
  size_t size = 0;
  ssize_t got;
  while (size < sizeof text - 1 && (got = read(fd, text + size, sizeof text - 1 - size)) > 0)
    size += static_cast<size_t>(got);
  close(fd);
  text[size] = '\0';
  size_t key_size = strlen(key);
  for (const char* line = text; *line != '\0';) {
    if (strncmp(line, key, key_size) == 0) {
      char* end = nullptr;
      unsigned long long kib = strtoull(line + key_size, &end, 10);
      if (end == line + key_size) return false;
      *bytes = uint64_t{kib} * 1024;
      return true;
    }
    const char* end = strchrnul(line, '\n');
    line = *end == '\n' ? end + 1 : end;
  }
  return false;
}

// The N of the heap-shortage message: what the run may still have. That is
// the smaller of the system's available memory and what the address-space
// and data limits leave of what the run already holds (the limit itself
// where that is not known); 0 where nothing is known.
uint64_t available_memory() {
  uint64_t figure = UINT64_MAX;
  uint64_t bytes = 0;
  if (proc_figure("/proc/meminfo", "MemAvailable:", &bytes)) figure = bytes;
  for (auto [resource, held_key] : {std::pair{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    uint64_t left = limit.rlim_cur, held = 0;
    if (proc_figure("/proc/self/status", held_key, &held)) left = held < left ? left - held : 0;
    figure = std::min(figure, left);
  }
  return figure == UINT64_MAX ? 0 : figure;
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
  ListWriter list(&run.store, &run.new_index);
  FileOps ops;
  ReplaceError error;
  NewSummary new_summary{run.summary_fd, run.list_start, &list};
  if (!replace_mailbag(ops, bag, new_summary, run.new_index.bytes(), &error))
    return end_run(&run, report(Failure::REWRITE, error.file.c_str(), describe(error).c_str()));
  close(run.summary_fd);
  return end_run(&run, EXIT_OK);
}

enum class Option { NONE, HELP, VERSION };

// The first -h, --help, -V or --version, if any: it answers without looking
// at the mailbag. Every other argument is ignored.
Option first_option(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return Option::HELP;
    if (strcmp(argv[i], "-V") == 0 || strcmp(argv[i], "--version") == 0) return Option::VERSION;
  }
  return Option::NONE;
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  fill_standard_descriptors();
  ignore_write_signals();
  start_console();
  Option option = first_option(argc, argv);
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
