// The lock that keeps a second jov-sort out of the directory while one
// reads, commits or recovers a mailbag in it, and the wait for it.
#ifndef JOV_SORT_LOCK_H_
#define JOV_SORT_LOCK_H_

#include <ctime>

/// How long a run waits for another run in the same directory: for its
/// lock, or, where the file system has no lock, for its files to age.
inline constexpr int LOCK_WAIT_SECONDS = 10;

/// The directory's lock, as a run holds it.
struct DirectoryLock {
  int fd = -1;          // holds the lock until the process ends
  bool none = false;    // the file system has no such lock: the run goes on without it
  bool waited = false;  // another run held it first
  int wait_seconds = LOCK_WAIT_SECONDS;
  bool held() const { return fd >= 0 || none; }
};

/// Takes the lock on the current directory (flock on the directory itself),
/// waiting up to |lock->wait_seconds| for a run that holds it; false when it
/// is still held then. |waiting| is called once, as a wait begins. A lock
/// already held is kept.
bool lock_directory(DirectoryLock* lock, void (*waiting)() = nullptr);

/// Pauses between two looks for another run; false once |seconds|, counted
/// from |start| (CLOCK_MONOTONIC), are over.
bool wait_a_moment(const timespec& start, int seconds);

#endif  // JOV_SORT_LOCK_H_
