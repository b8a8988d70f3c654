// Runs jov-sort where a run before it was stopped, and where the directory
// or the system stands in the way of a change: the next run must find one
// whole pair and nothing beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace {

bool can_trace() {
  return system("strace -qq -o /dev/null true 2>/dev/null") == 0;
}

bool have(const char* command) {
  return system((std::string("command -v ") + command + " > /dev/null 2>&1").c_str()) == 0;
}

// Ends a run with SIGKILL as it enters the |nth| |call|.
void kill_run_at(const TempDir& dir, const char* call, int nth) {
  std::string command = "cd '" + dir.path() + "' && strace -f -qq -o /dev/null -e trace=" + call +
                        " -e inject=" + call + ":signal=KILL:when=" + std::to_string(nth) + " '" +
                        JOV_SORT + "' > /dev/null 2>&1";
  ASSERT_NE(system(command.c_str()), 0) << command;
}

// A run killed at a step of its change, then an ordinary run: it says what
// it made of what it found, and then sorts as an undisturbed run does.
TEST(Interrupted, TheNextRunMakesThePairWhole) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const unsigned count = 45;
  TempDir undisturbed;
  write_mailbag(undisturbed, count);
  ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
  struct Case {
    const char* name;
    const char* call;
    int nth;
    std::string said;
  };
  const Case cases[] = {
      {"just after the record is made", "fsync", 1,
       "Removed what an interrupted sort left beside MAILAIDX.JOV\n\n"},
      {"with the old summary file given its second name", "rename", 1,
       "Put back MAILAIDX.JOV and SUMMARYA.JOV as they were before an interrupted sort\n\n"},
      {"between the two files", "rename", 2,
       "Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV\n\n"},
      {"while the old files are removed", "unlink", 1,
       "Removed what an interrupted sort left beside MAILAIDX.JOV\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_mailbag(dir, count);
    kill_run_at(dir, c.call, c.nth);
    EXPECT_GT(dir.snapshot().size(), 2u);
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 0);
    std::string rest = success_output("MAILAIDX.JOV", count).substr(sizeof BANNER - 1);
    EXPECT_EQ(run.output, BANNER + c.said + rest);
    EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
  }
}

// A run that waits for the lock while the run holding it is stopped midway
// makes what that run left whole before it reads the mailbag.
TEST(Interrupted, ARunStoppedWhileTheNextWaits) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const unsigned count = 45;
  TempDir undisturbed, dir;
  write_mailbag(undisturbed, count);
  ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
  write_mailbag(dir, count);
  // The first run holds the lock for a second once it has it, then is
  // killed between its two files; the second starts once the lock is held.
  std::string first =
      "cd '" + dir.path() +
      "' && strace -f -qq -o /dev/null -e trace=flock,rename -e "
      "inject=flock:delay_exit=1000000:when=1 -e inject=rename:signal=KILL:when=2 '" +
      JOV_SORT + "' > /dev/null 2>&1 &";
  ASSERT_EQ(system(first.c_str()), 0);
  int lock = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  for (int tries = 0; tries < 500 && flock(lock, LOCK_EX | LOCK_NB) == 0; tries++) {
    flock(lock, LOCK_UN);
    usleep(10000);
  }
  close(lock);
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 0);
  std::string said = count_line("MAILAIDX.JOV", count) +
                     "Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV\n\n";
  EXPECT_EQ(run.output.substr(0, sizeof BANNER - 1 + said.size()), BANNER + said);
  EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
}

// What a stopped run left, where the directory cannot be read to look for
// it, or takes no change, is neither taken for whole nor touched.
TEST(Interrupted, WhatCannotBeRecoveredIsLeftAlone) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    std::string command;  // runs jov-sort in the current directory
    std::string message;
  };
  const std::string binary = std::string("'") + JOV_SORT + "'";
  std::vector<Case> cases = {
      {"the directory cannot be read",
       "strace -f -qq -o /dev/null -e trace=getdents64 -e inject=getdents64:error=EIO:when=1 " +
           binary,
       "**ERROR** Unable to recover MAIL?IDX.JOV - Input/output error - exiting...\n"},
  };
  if (geteuid() == 0 && have("chattr"))
    cases.push_back({"an append-only directory", "chattr +a . && " + binary + "; chattr -a .",
                     "**ERROR** Unable to recover MAILAIDX.JOV - Operation not permitted - "
                     "exiting...\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, logs;
    write_mailbag(dir, 45);
    kill_run_at(dir, "rename", 2);
    auto before = dir.snapshot();
    std::string command =
        "cd '" + dir.path() + "' && (" + c.command + ") > '" + logs.path() + "/output'";
    system(command.c_str());
    std::string output = logs.read("output");
    EXPECT_EQ(output, BANNER + c.message);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// A directory that takes no new names, or gives none up, is refused before
// anything is made in it.
TEST(Interrupted, AnAppendOnlyDirectoryIsRefused) {
  if (geteuid() != 0 || !have("chattr")) GTEST_SKIP() << "needs root and chattr";
  TempDir dir;
  write_mailbag(dir, 3);
  auto before = dir.snapshot();
  if (system(("chattr +a '" + dir.path() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no append-only directories on this file system";
  RunResult run = run_jov_sort(dir.path());
  system(("chattr -a '" + dir.path() + "'").c_str());
  EXPECT_EQ(run.status, 9);
  EXPECT_NE(
      run.output.find(
          "**ERROR** Unable to rewrite SUMMARYA.JOV - Operation not permitted - exiting...\n"),
      std::string::npos)
      << run.output;
  EXPECT_EQ(dir.snapshot(), before);
}

// Without /proc (a chroot, a bare container) the new files are made under
// their temporary names from the start.
TEST(Interrupted, NoProcNeeded) {
  if (geteuid() != 0 || !have("unshare")) GTEST_SKIP() << "needs root and unshare";
  if (SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs /proc itself";
  if (system("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0)
    GTEST_SKIP() << "cannot hide /proc here";
  TempDir dir, undisturbed;
  write_mailbag(dir, 45);
  write_mailbag(undisturbed, 45);
  ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
  std::string command = "cd '" + dir.path() +
                        "' && unshare -m sh -c 'mount -t tmpfs none /proc && exec \"$0\"' '" +
                        JOV_SORT + "' > output";
  EXPECT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(dir.read("output"), success_output("MAILAIDX.JOV", 45));
  unlink((dir.path() + "/output").c_str());
  EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
}

// An attribute that the system keeps from the runner, outside the user
// namespace, is left off the new file as cp -a leaves it; the user's own
// attributes travel.
TEST(Interrupted, AttributesTheRunnerMayNotSetAreLeftOff) {
  if (geteuid() != 0 || !have("setfattr") || !have("getfattr"))
    GTEST_SKIP() << "needs root, setfattr and getfattr";
  TempDir dir;
  write_mailbag(dir, 3);
  std::string summary = dir.path() + "/SUMMARYA.JOV";
  if (system(("setfattr -n security.jov -v kept '" + summary + "' 2>/dev/null && setfattr -n " +
              "user.jov -v kept '" + summary + "' 2>/dev/null")
                 .c_str()) != 0)
    GTEST_SKIP() << "no such attributes on this file system";
  for (const char* name : {"", "/SUMMARYA.JOV", "/MAILAIDX.JOV"})
    ASSERT_EQ(chown((dir.path() + name).c_str(), 65534, 65534), 0);
  RunOptions options;
  options.unprivileged = true;
  RunResult run = run_jov_sort(dir.path(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(dir.snapshot().size(), 2u);
  std::string show = "getfattr --only-values -n user.jov '" + summary + "' 2>/dev/null";
  FILE* pipe = popen(show.c_str(), "r");
  char value[16] = {};
  ASSERT_NE(pipe, nullptr);
  EXPECT_NE(fgets(value, sizeof value, pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(value, "kept");
}

}  // namespace
