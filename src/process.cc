#include "process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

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

}  // namespace

void prepare_process() {
  keep_freed_memory();
  fill_standard_descriptors();
  ignore_write_signals();
}

void hold_signals(sigset_t* before) {
  sigset_t held;
  sigfillset(&held);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&held, fault);
  sigprocmask(SIG_BLOCK, &held, before);
}

void restore_signals(const sigset_t& before) {
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The limit itself stands where what the run holds is not known.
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
