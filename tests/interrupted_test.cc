// Runs jov-sort where a run before it was stopped, and where the directory
// or the system stands in the way of a change: the next run must find one
// whole pair and nothing beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace {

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
  if (!have("strace") || system("strace -qq -o /dev/null true 2>/dev/null") != 0)
    GTEST_SKIP() << "strace cannot trace here";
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
       "Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV\n\n"},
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
