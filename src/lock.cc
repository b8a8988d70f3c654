#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr int64_t NS = 1000000000;
constexpr long PAUSE_NS = 20000000;  // 20 ms between two looks

}  // namespace

bool wait_a_moment(const timespec& start, int seconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t waited = (int64_t{now.tv_sec} - start.tv_sec) * NS + (now.tv_nsec - start.tv_nsec);
  if (waited >= int64_t{seconds} * NS) return false;
  timespec pause{0, PAUSE_NS};
  nanosleep(&pause, nullptr);
  return true;
}

bool lock_directory(DirectoryLock* lock, void (*waiting)()) {
  if (lock->held()) return true;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    lock->none = true;
    return true;
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock->fd = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Some file systems, network shares among them, have no such lock.
      close(fd);
      lock->none = true;
      return true;
    }
    if (!lock->waited && waiting) waiting();
    lock->waited = true;
    if (!wait_a_moment(start, lock->wait_seconds)) {
      close(fd);
      return false;
    }
  }
}
