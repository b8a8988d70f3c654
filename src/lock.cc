/*
 * Tries the directory's lock again and again until it is taken, the file system turns out to have
 * none, or the time is up.
 */
#include "lock.h"

namespace {

constexpr int64_t NS = 1000000000;
constexpr int64_t PAUSE_NS = 20000000;  // 20 ms between two looks

}  // namespace

bool wait_a_moment(Platform& platform, int64_t start_ns, int seconds) {
  // Tested before the pause: with 0 seconds the caller gets its one look and no pause.
  if (platform.monotonic_ns() - start_ns >= int64_t{seconds} * NS) return false;
  platform.pause(PAUSE_NS);
  return true;
}

bool lock_directory(FileSystem& fs, Platform& platform, DirectoryLock* lock,
                    const std::function<void()>& waiting) {
  if (lock->held || lock->none) return true;
  int64_t start = platform.monotonic_ns();
  for (bool told = false;; told = true) {
    switch (fs.try_lock_directory()) {
      case LockOutcome::HELD:
        lock->held = true;
        return true;
      case LockOutcome::NONE:
        lock->none = true;
        return true;
      case LockOutcome::BUSY:
        break;
    }
    // |told| turns true after the first busy look.
    if (!told && waiting) waiting();
    if (!wait_a_moment(platform, start, lock->wait_seconds)) return false;
  }
}
