// The least a two-file commit costs, with no work of its own: both mailbag
// files in the current directory read whole, written unchanged under named
// temporary names, each fsynced, the directory fsynced, both renamed into
// place and the directory fsynced again. Four fsyncs and two renames, and
// no lock, no check and no record of the run: what no safe replacement of
// a pair can do without. bench/run measures a run against it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr const char* NAMES[] = {"MAILAIDX.JOV", "SUMMARYA.JOV"};
constexpr const char* TEMPORARY[] = {".MAILAIDX.JOV.least", ".SUMMARYA.JOV.least"};

[[noreturn]] void fail(const char* what, const char* name) {
  fprintf(stderr, "least_commit: %s %s\n", what, name);
  exit(1);
}

struct Contents {
  std::unique_ptr<char[]> bytes;
  size_t size;
};

Contents read_whole(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", name);
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) fail("cannot size", name);
  Contents contents{std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size)),
                    static_cast<size_t>(size)};
  size_t done = 0;
  while (done < contents.size) {
    ssize_t got =
        pread(fd, contents.bytes.get() + done, contents.size - done, static_cast<off_t>(done));
    if (got <= 0) fail("cannot read", name);
    done += static_cast<size_t>(got);
  }
  close(fd);
  return contents;
}

void write_synced(const char* name, const Contents& contents) {
  int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", name);
  size_t done = 0;
  while (done < contents.size) {
    ssize_t put = write(fd, contents.bytes.get() + done, contents.size - done);
    if (put <= 0) fail("cannot write", name);
    done += static_cast<size_t>(put);
  }
  if (fsync(fd) != 0 || close(fd) != 0) fail("cannot fsync", name);
}

void sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0 || close(fd) != 0) fail("cannot fsync", ".");
}

}  // namespace

int main() {
  for (int i = 0; i < 2; i++) write_synced(TEMPORARY[i], read_whole(NAMES[i]));
  sync_directory();
  for (int i = 0; i < 2; i++)
    if (rename(TEMPORARY[i], NAMES[i]) != 0) fail("cannot rename", TEMPORARY[i]);
  sync_directory();
  return 0;
}
