// The I/O floor of a run: the mailbag in the current directory locked,
// opened and read whole, then written back unchanged through jov-sort's own
// commit, with every fsync and rename a run makes. A run can be no
// faster than this; bench/run prints how far above it a run stands.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commit.h"
#include "hash.h"
#include "lock.h"
#include "mailbag.h"
#include "posix_system.h"

namespace {

constexpr char INDEX_NAME[] = "MAILAIDX.JOV";
constexpr char SUMMARY_NAME[] = "SUMMARYA.JOV";

// The summary file's bytes, given back a block at a time as a run gives
// its new list.
class BytesSource : public ListSource {
 public:
  explicit BytesSource(Bytes bytes) : bytes_(bytes) {}
  size_t fill(unsigned char* block, size_t room) override {
    size_t size = std::min(room, bytes_.size());
    memcpy(block, bytes_.data(), size);
    bytes_ = bytes_.subspan(size);
    return size;
  }

 private:
  Bytes bytes_;
};

// The one call into the commit: both files get back the bytes they held.
bool write_back(FileSystem& fs, Platform& platform, const Mailbag& bag, File* index_file,
                File* summary_file, FileBytes* summary_bytes, FileBytes* index_bytes) {
  Fault fault;
  Bytes summary = summary_bytes->bytes(), index = index_bytes->bytes();
  BytesSource list(summary);
  FileId old_summary{summary.size(), summary.size(), hash_bytes(summary)};
  FileId old_index{index.size(), index.size(), hash_bytes(index)};
  NewPair pair{&bag, old_summary, old_index, index_file,    summary_file,
               0,    &list,       index,     summary_bytes, index_bytes};
  if (commit_pair(fs, platform, pair, &fault)) return true;
  fprintf(stderr, "io_floor: %s: %s\n", fault.file.c_str(), describe(fault).c_str());
  return false;
}

}  // namespace

int main() {
  prepare_process(MAX_STORE_BYTES - 1);
  PosixPlatform platform;
  PosixFileSystem fs;
  Mailbag bag;
  bag.index_name = INDEX_NAME;
  bag.summary_name = SUMMARY_NAME;
  DirectoryLock lock;
  if (!lock_directory(fs, platform, &lock)) {
    fprintf(stderr, "io_floor: the directory is locked\n");
    return 1;
  }
  File index_file, summary_file;
  if (!open_index(fs, bag.index_name, &index_file, &bag.index_opened) ||
      !open_summary(fs, bag.summary_name, &summary_file, &bag.summary_opened)) {
    fprintf(stderr, "io_floor: no mailbag %s and %s here\n", INDEX_NAME, SUMMARY_NAME);
    return 1;
  }
  bag.index_size = bag.index_opened.size;
  // Both files' bytes as a run takes them: mapped where they can be.
  FileBytes index, summary;
  take_bytes(fs, index_file, 0, bag.index_size, &index);
  take_bytes(fs, summary_file, 0, static_cast<size_t>(bag.summary_opened.size), &summary);
  return write_back(fs, platform, bag, &index_file, &summary_file, &summary, &index) ? 0 : 1;
}
