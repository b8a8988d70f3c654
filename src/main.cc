// jov-sort: threads and sorts the message list of the mailbag in the current
// directory, and writes both of its files back in the new order.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "console.h"
#include "mailbag.h"
#include "record_store.h"
#include "rewrite.h"

namespace {

struct Run {
  Mailbag mailbag;
  uint64_t index_size = 0;
  uint64_t count = 0;
  RecordStore store;
  int index_fd = -1;
  int summary_fd = -1;
  size_t list_start = 0;
  sigset_t signals_before{};
};

// A signal that would stop the run while the files are replaced waits until
// they are wholly old or wholly new. Writes that would raise SIGPIPE or
// SIGXFSZ fail instead.
void hold_signals(Run* run) {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &run->signals_before);
}

// Every run ends here: the console is flushed before a held signal may stop
// the process.
int end_run(Run* run, int status) {
  fflush(stdout);
  sigprocmask(SIG_SETMASK, &run->signals_before, nullptr);
  return status;
}

}  // namespace

int main() {
  Run run;
  Mailbag& bag = run.mailbag;
  sigprocmask(SIG_BLOCK, nullptr, &run.signals_before);
  start_console();

  say(BANNER);
  if (!locate_mailbag(&bag.index_name, &run.index_size))
    return end_run(&run, report(Failure::NO_INDEX));
  run.count = run.index_size / INDEX_RECORD_SIZE;
  say(COUNT_LINE, bag.index_name.c_str(), static_cast<unsigned long>(run.count),
      static_cast<unsigned long>(run.count * SORT_RECORD_SIZE));
  if (run.count > MAX_RECORDS) return end_run(&run, report(Failure::TOO_MANY_RECORDS));
  if (!locate_summary(bag.index_name, &bag.summary_name))
    return end_run(&run, report(Failure::NO_SUMMARY, bag.summary_name.c_str()));
  if (!allocate_record_store(run.count, &run.store))
    return end_run(&run, report(Failure::NO_HEAP, static_cast<unsigned long>(available_memory())));
  if ((run.index_fd = open_index(bag.index_name)) < 0)
    return end_run(&run, report(Failure::INDEX_OPEN, bag.index_name.c_str()));
  if ((run.summary_fd = open_summary(bag.summary_name)) < 0)
    return end_run(&run, report(Failure::SUMMARY_OPEN, bag.summary_name.c_str()));

  bag.summary = read_file(run.summary_fd, SIZE_MAX);
  LineReader summary(bag.summary.bytes());
  run.list_start = find_list_start(&summary);
  bag.index = read_file(run.index_fd, run.index_size);
  LoadResult loaded = load_records(&summary, bag.index.bytes(), &run.store);
  if (loaded.outcome == LoadResult::OUT_OF_LINES)
    return end_run(&run, report(Failure::OUT_OF_LINES, bag.summary_name.c_str()));
  if (loaded.outcome == LoadResult::OUT_OF_RECORDS)
    return end_run(&run, report(Failure::OUT_OF_RECORDS, bag.index_name.c_str()));
  if (loaded.outcome == LoadResult::BAD_LINE)
    return end_run(&run, report(Failure::BAD_LINE, loaded.line, bag.summary_name.c_str()));
  close(run.index_fd);
  say_count(RECORDS_TOTAL, static_cast<unsigned>(run.count));

  sort_records(&run.store);
  say(SORT_DONE);

  hold_signals(&run);
  FileOps ops;
  ReplaceError error;
  if (!rewrite_mailbag(ops, bag, run.list_start, &run.store, &error))
    return end_run(&run, report(Failure::REWRITE, error.file.c_str(), strerror(error.error)));
  close(run.summary_fd);
  return end_run(&run, EXIT_OK);
}
