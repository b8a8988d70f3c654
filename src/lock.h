// The lock that keeps a second jov-sort out of the directory while one
// reads, commits or recovers a mailbag in it, and the wait for it.
#ifndef JOV_SORT_LOCK_H_
#define JOV_SORT_LOCK_H_

#include <cstdint>
#include <functional>

#include "system.h"

/// How long a run waits for another run in the same directory: for its
/// lock, or, where the file system has no lock, for its files to age.
inline constexpr int LOCK_WAIT_SECONDS = 10;

/// The directory's lock, as a run holds it.
struct DirectoryLock {
  bool held = false;  // until the run ends
  bool none = false;  // the file system has no such lock: the run goes on without it
  int wait_seconds = LOCK_WAIT_SECONDS;
};

/// Takes the lock on the current directory, waiting up to
/// |lock->wait_seconds| for a run that holds it; false when it is still
/// held then. |waiting| is called once, as a wait begins. A lock already
/// held is kept.
bool lock_directory(FileSystem& fs, Platform& platform, DirectoryLock* lock,
                    const std::function<void()>& waiting = nullptr);

/// Pauses between two looks for another run; false once |seconds|, counted
/// from |start_ns| on the platform's monotonic clock, are over.
bool wait_a_moment(Platform& platform, int64_t start_ns, int seconds);

#endif  // JOV_SORT_LOCK_H_
