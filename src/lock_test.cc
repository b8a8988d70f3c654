#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>

#include "fixture.h"
#include "gtest/gtest.h"

namespace {

// A run in the directory holds the lock: the next waits for it, and gives up
// once its wait is over; a lock given up meanwhile is taken.
TEST(Lock, WaitsForTheRunThatHoldsIt) {
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int other = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);

  DirectoryLock busy;
  busy.wait_seconds = 0;
  EXPECT_FALSE(lock_directory(&busy));
  EXPECT_TRUE(busy.waited);
  EXPECT_FALSE(busy.held());

  ASSERT_EQ(flock(other, LOCK_UN), 0);
  DirectoryLock free;
  free.wait_seconds = 0;
  EXPECT_TRUE(lock_directory(&free));
  EXPECT_FALSE(free.waited);
  EXPECT_GE(free.fd, 0);
  // It is held now: the other cannot have it.
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(lock_directory(&free));  // a lock already held is kept
  close(free.fd);
  close(other);
  ASSERT_EQ(chdir(cwd), 0);
}

// The pause between two looks ends the wait once its time is over.
TEST(Lock, AWaitEnds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  EXPECT_TRUE(wait_a_moment(start, 1));
  start.tv_sec -= 2;
  EXPECT_FALSE(wait_a_moment(start, 1));
}

}  // namespace
