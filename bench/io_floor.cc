// The I/O floor of a run: the mailbag in the current directory locked,
// opened and read whole, then written back unchanged through jov-sort's own
// replacement, with every fsync and rename a run makes. A run can be no
// faster than this; bench/run prints how far above it a run stands.
#include <cstdio>

#include "mailbag.h"
#include "replace.h"

namespace {

constexpr char INDEX_NAME[] = "MAILAIDX.JOV";
constexpr char SUMMARY_NAME[] = "SUMMARYA.JOV";

// The one call into the replacement: both files get back the bytes they
// held.
bool write_back(const Mailbag& bag, int summary_fd, Bytes summary, Bytes index) {
  FileOps ops;
  ReplaceError error;
  BytesSource list(summary);
  if (replace_mailbag(ops, bag, NewSummary{summary_fd, 0, &list}, index, &error)) return true;
  fprintf(stderr, "io_floor: %s: %s\n", error.file.c_str(), describe(error).c_str());
  return false;
}

}  // namespace

int main() {
  Mailbag bag;
  bag.index_name = INDEX_NAME;
  bag.summary_name = SUMMARY_NAME;
  int lock_fd = -1;
  if (!lock_directory(&lock_fd)) {
    fprintf(stderr, "io_floor: the directory is locked\n");
    return 1;
  }
  int index_fd = open_index(bag.index_name, &bag.index_opened);
  int summary_fd = open_summary(bag.summary_name, &bag.summary_opened);
  if (index_fd < 0 || summary_fd < 0) {
    fprintf(stderr, "io_floor: no mailbag %s and %s here\n", INDEX_NAME, SUMMARY_NAME);
    return 1;
  }
  bag.index_size = static_cast<uint64_t>(bag.index_opened.st_size);
  Buffer index = read_file(index_fd, bag.index_size);
  Buffer summary = read_file(summary_fd, static_cast<size_t>(bag.summary_opened.st_size));
  return write_back(bag, summary_fd, summary.bytes(), index.bytes()) ? 0 : 1;
}
