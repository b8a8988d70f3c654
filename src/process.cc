#include "process.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <span>
#include <utility>

#include "mailbag.h"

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

// The figure of |key| in a /proc text of "Key:   N kB" lines, in bytes. The
// key must begin its line: a key whose name ends in it is another figure.
bool proc_figure(std::string_view text, std::string_view key, uint64_t* bytes) {
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    size_t digits = line.find_first_not_of(" \t", key.size());
    if (digits == std::string_view::npos) return false;
    uint64_t kib = 0;
    if (std::from_chars(line.data() + digits, line.data() + line.size(), kib).ec != std::errc())
      return false;
    *bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;  // kB: 1024 bytes each
    return true;
  }
  return false;
}

// What |path| holds, as far as |text| takes it. Read without taking memory:
// it is asked for when there is none to be had.
std::string_view read_proc(const char* path, std::span<char> text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t size = 0;
  ssize_t got;
  while (size < text.size() && (got = read(fd, text.data() + size, text.size() - size)) > 0)
    size += static_cast<size_t>(got);
  close(fd);
  return {text.data(), size};
}

uint64_t limit_of(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NO_LIMIT;
  return limit.rlim_cur;
}

// The largest block of at most |most| bytes that the allocator hands out
// now in one request, found by asking for it: what a limit leaves of what
// the run holds is only an estimate, since the allocator asks the system
// for room of its own beside each block.
uint64_t largest_block(uint64_t most) {
  uint64_t low = 0, high = most;
  while (low < high) {
    uint64_t mid = low + (high - low + 1) / 2;
    void* block = malloc(static_cast<size_t>(mid));  // NOLINT(cppcoreguidelines-no-malloc)
    if (block) {
      // Each try starts from the heap as the failure found it: a block
      // given back to the heap would make the next try look easier.
      free(block);  // NOLINT(cppcoreguidelines-no-malloc)
      malloc_trim(0);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

uint64_t memory_now() {
  char meminfo[8192], status[8192];
  uint64_t figure =
      memory_figure(read_proc("/proc/meminfo", meminfo), read_proc("/proc/self/status", status),
                    limit_of(RLIMIT_AS), limit_of(RLIMIT_DATA));
  return std::min(figure, largest_block(figure));
}

// What memory_now() said as the first allocation failed: the run ends on
// it, and by the time the failure is told, the blocks freed on the way out
// would count as available.
bool allocation_failed = false;
uint64_t memory_at_failure = 0;

void note_failed_allocation() {
  memory_at_failure = memory_now();
  allocation_failed = true;
  std::set_new_handler(nullptr);  // the allocation is tried once more, and fails
}

}  // namespace

void prepare_process() {
  keep_freed_memory();
  std::set_new_handler(note_failed_allocation);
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

// The store is refused by whichever is the least: the system, a limit, or
// its own size, and the figure must be true of each. Where the system's
// memory is not known, the store's own size still bounds what it may have.
uint64_t memory_figure(std::string_view meminfo, std::string_view status, uint64_t address_limit,
                       uint64_t data_limit) {
  uint64_t figure = MAX_STORE_BYTES - 1;
  uint64_t bytes = 0;
  if (proc_figure(meminfo, "MemAvailable:", &bytes)) figure = std::min(figure, bytes);
  for (auto [limit, held_key] : {std::pair{address_limit, "VmSize:"}, {data_limit, "VmData:"}}) {
    if (limit == NO_LIMIT) continue;
    // The limit itself stands where what the run holds is not known.
    uint64_t held = 0;
    proc_figure(status, held_key, &held);
    figure = std::min(figure, held < limit ? limit - held : 0);
  }
  return figure;
}

uint64_t available_memory() {
  return allocation_failed ? memory_at_failure : memory_now();
}
