#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>

#include "fixture.h"
#include "gtest/gtest.h"
#include "model_fs.h"
#include "posix_system.h"

namespace {

// A run in the directory holds the lock: the next waits for it, says so
// once, and gives up once its wait is over; a lock given up meanwhile is
// taken.
TEST(Lock, WaitsForTheRunThatHoldsIt) {
  TempDir dir;
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int other = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(flock(other, LOCK_EX), 0);
  ModelPlatform platform;
  int told = 0;
  auto waiting = [&] { told++; };
  {
    PosixFileSystem fs;
    DirectoryLock busy;
    busy.wait_seconds = 1;
    EXPECT_FALSE(lock_directory(fs, platform, &busy, waiting));
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(busy.held);
    EXPECT_GE(platform.now, 1000000000);  // the whole wait, a pause at a time
  }
  ASSERT_EQ(flock(other, LOCK_UN), 0);
  {
    PosixFileSystem fs;
    DirectoryLock free;
    told = 0;
    EXPECT_TRUE(lock_directory(fs, platform, &free, waiting));
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(free.held);
    // It is held now: the other cannot have it.
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(lock_directory(fs, platform, &free));  // a lock already held is kept
  }
  // The run's end lets it go.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  ASSERT_EQ(chdir(cwd), 0);
}

// A file system without the lock lets the run go on without it, at once.
TEST(Lock, NoneOnThisFileSystem) {
  ModelFs fs;
  fs.no_lock = true;
  ModelPlatform platform;
  DirectoryLock lock;
  EXPECT_TRUE(lock_directory(fs, platform, &lock));
  EXPECT_TRUE(lock.none);
  EXPECT_FALSE(lock.held);
  EXPECT_EQ(platform.now, 0);
}

// The pause between two looks ends the wait once its time is over.
TEST(Lock, AWaitEnds) {
  ModelPlatform platform;
  platform.now = 5000000000;
  EXPECT_TRUE(wait_a_moment(platform, platform.now, 1));
  EXPECT_FALSE(wait_a_moment(platform, platform.now - 2000000000, 1));
}

}  // namespace
