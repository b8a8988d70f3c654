// Runs jov-sort beside other runs and other programs, with standard
// descriptors closed and under limits: each must end as an ordinary outcome
// with a status of its own, and lose nothing.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace {

// Record k of index_records() pairs with the line numbered count - k of
// reversed_list(): whatever the runs did, each record must still stand
// beside its line, and the list must be in order.
void expect_sorted_pairs(const TempDir& dir, unsigned count) {
  std::string summary = dir.read("SUMMARYA.JOV"), index = dir.read("MAILAIDX.JOV");
  ASSERT_EQ(index.size(), count * 12u);
  ASSERT_EQ(summary.compare(0, PREAMBLE.size(), PREAMBLE), 0);
  size_t at = PREAMBLE.size();
  std::string previous;
  for (unsigned j = 0; j < count; j++) {
    size_t end = summary.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    unsigned number = static_cast<unsigned>(std::stoul(summary.substr(at, 5)));
    unsigned id = static_cast<unsigned char>(index[size_t{j} * 12]) |
                  static_cast<unsigned char>(index[j * 12 + 1]) << 8;
    ASSERT_EQ(number + id, count) << "line " << j;
    std::string subject = summary.substr(at + 52, end - at - 52);  // one lead, each its subject
    ASSERT_LT(previous, subject) << "line " << j;
    previous = subject;
    at = end + 2;
  }
  EXPECT_EQ(at, summary.size());
}

// Takes the lock of |dir| as a run would, until the result is closed.
int hold_lock(const TempDir& dir) {
  int lock = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << dir.path();
  return lock;
}

// The run's output ends with |message|.
void expect_ending(const std::string& output, const std::string& message) {
  ASSERT_GE(output.size(), message.size()) << output;
  EXPECT_EQ(output.substr(output.size() - message.size()), message);
}

std::string in_use(const std::string& name, unsigned count) {
  return BANNER + std::string(WAITING) + count_line(name, count) + "**ERROR** " + name +
         " is in use by another jov-sort - exiting...\n";
}

// What a successful run prints where it first waited for another.
std::string waited_output(const std::string& name, unsigned count) {
  return success_output(name, count).insert(sizeof BANNER - 1, WAITING);
}

// The run says at once why it waits, before the wait is over.
TEST(Beside, ARunWaitsForTheRunBeforeIt) {
  TempDir dir;
  write_mailbag(dir, 45);
  auto before = dir.snapshot();
  int lock = hold_lock(dir);
  Started waiting = start_jov_sort(dir.path());
  usleep(500 * 1000);
  EXPECT_EQ(waitpid(waiting.pid, nullptr, WNOHANG), 0) << "it did not wait";
  EXPECT_EQ(dir.snapshot(), before);
  std::string said(sizeof BANNER - 1 + strlen(WAITING), '\0');
  ASSERT_EQ(read(waiting.output, said.data(), said.size()), static_cast<ssize_t>(said.size()));
  EXPECT_EQ(said, BANNER + std::string(WAITING));
  close(lock);
  RunResult run = finish_jov_sort(waiting);
  EXPECT_EQ(said + run.output, waited_output("MAILAIDX.JOV", 45));
  EXPECT_EQ(run.status, 0);
  expect_sorted_pairs(dir, 45);
}

// Waits its ten seconds.
TEST(Beside, ARunThatKeepsTheLockEndsTheNext) {
  TempDir dir;
  write_mailbag(dir, 3);
  auto before = dir.snapshot();
  int lock = hold_lock(dir);
  RunResult run = run_jov_sort(dir.path());
  close(lock);
  EXPECT_EQ(run.output, in_use("MAILAIDX.JOV", 3));
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(dir.snapshot(), before);
}

TEST(Beside, TenRunsAtOnce) {
  TempDir dir;
  write_mailbag(dir, 2000);
  std::vector<Started> runs;
  runs.reserve(10);
  for (int i = 0; i < 10; i++) runs.push_back(start_jov_sort(dir.path()));
  for (Started started : runs) {
    RunResult run = finish_jov_sort(started);
    // Each run that found the lock taken says so; the others print what a
    // run alone prints.
    if (run.output != success_output("MAILAIDX.JOV", 2000)) {
      EXPECT_EQ(run.output, waited_output("MAILAIDX.JOV", 2000));
    }
    EXPECT_EQ(run.status, 0);
  }
  expect_sorted_pairs(dir, 2000);
  EXPECT_EQ(dir.snapshot().size(), 2u);
}

TEST(Hostile, ClosedStandardDescriptors) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "all three closed" : "input closed");
    RunOptions options;
    options.close_input = true;
    options.close_output = all;
    // A run that fails writes its message nowhere near the mailbag.
    TempDir failing;
    failing.write("MAILAIDX.JOV", index_records(3));
    failing.write("SUMMARYA.JOV", PREAMBLE + reversed_list(2));
    auto before = failing.snapshot();
    EXPECT_EQ(run_jov_sort(failing.path(), options).status, 6);
    EXPECT_EQ(failing.snapshot(), before);

    TempDir dir;
    write_mailbag(dir, 45);
    RunResult run = run_jov_sort(dir.path(), options);
    EXPECT_EQ(run.status, 0);
    if (!all) {
      EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", 45));
    }
    expect_sorted_pairs(dir, 45);
    EXPECT_EQ(dir.snapshot().size(), 2u);
  }
}

TEST(Hostile, AConsoleThatCannotBeWritten) {
  TempDir dir;
  write_mailbag(dir, 45);
  RunOptions options;
  options.output_gone = true;
  EXPECT_EQ(run_jov_sort(dir.path(), options).status, 0);
  expect_sorted_pairs(dir, 45);
}

TEST(Hostile, FileSizeLimit) {
  TempDir dir;
  write_mailbag(dir, 300);
  auto before = dir.snapshot();
  RunOptions options;
  options.file_size_limit = 4096;
  RunResult run = run_jov_sort(dir.path(), options);
  expect_ending(run.output,
                "**ERROR** Unable to rewrite SUMMARYA.JOV - File too large - exiting...\n");
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(dir.snapshot(), before);
}

// A program that could not start: the dynamic loader (or exec itself) found
// no room under the limit, said so on standard error and ended with 127,
// before jov-sort printed anything. jov-sort never ends with 127 itself.
bool not_started(const RunResult& run) {
  return run.status == 127 && run.output.empty() && !run.errors.empty();
}

// Memory kept from the run by a limit, of its address space (ulimit -v) or
// of its data (ulimit -d), is a refused store, never a crash, and the
// message tells what the limit leaves, not the machine's memory, nor more
// than the store may ever have. Under the tightest limits it is what the
// limit leaves, measured, below the store's most.
TEST(Hostile, MemoryLimits) {
  if (SANITIZED) GTEST_SKIP() << "not under the address sanitizer";
  TempDir dir;
  const unsigned count = 14169;
  const std::string heap = "Insufficient Heap Space - Only ";
  // The program does not start in an address space of 1 MiB, and the
  // dynamically linked one has no room to read the directory in a data
  // limit below 384 KiB. The largest mailbag fits in a data limit of 1 MiB:
  // the files' bytes are mapped, and only the sort's entries and the new
  // index are the run's own.
  struct Limit {
    const char* kind;
    unsigned long RunOptions::*limit;
    unsigned long least;  // KiB
  };
  for (auto [kind, limit, least] : {Limit{"address space", &RunOptions::memory_limit, 2048},
                                    Limit{"data", &RunOptions::data_limit, 448}}) {
    unsigned refused = 0, measured = 0;
    // Fine steps where the store is refused or only just fits: there the
    // allocator's own room beside the store decides.
    for (unsigned long kib = least; kib <= 32u << 10; kib += kib < 4096    ? 64
                                                             : kib < 8192  ? 1024
                                                             : kib < 16384 ? 2048
                                                                           : 16384) {
      SCOPED_TRACE(std::string(kind) + ", " + std::to_string(kib) + " KiB");
      write_mailbag(dir, count);
      auto before = dir.snapshot();
      RunOptions options;
      options.*limit = kib << 10;
      RunResult run = run_jov_sort(dir.path(), options);
      if (not_started(run)) continue;
      EXPECT_EQ(run.errors, "");
      if (run.status == 0) {
        expect_sorted_pairs(dir, count);
        continue;
      }
      refused++;
      EXPECT_EQ(run.status, 3) << run.output;
      EXPECT_EQ(dir.snapshot(), before);
      size_t at = run.output.find(heap);
      ASSERT_NE(at, std::string::npos) << run.output;
      expect_ending(run.output, " Bytes Available\n");
      unsigned long long figure = std::stoull(run.output.substr(at + heap.size()));
      // 0 where the limit leaves nothing at all of what the run holds.
      EXPECT_LT(figure, options.*limit);
      EXPECT_LE(figure, MAX_STORE_BYTES - 1);
      // Whatever was refused, the store of the count line or a block after
      // it, the figure is what could still be had: less than the store.
      EXPECT_LT(figure, count * SORT_RECORD_SIZE);
      if (figure > 0 && figure < MAX_STORE_BYTES - 1) measured++;
    }
    EXPECT_GT(refused, 0u) << "no limit of the " << kind << " ended a run with status 3";
    EXPECT_GT(measured, 0u) << "no limit of the " << kind << " was told as what it leaves";
  }
}

// Nothing behind the message list is read: a trailer far larger than the
// memory the run may use is only cut off.
TEST(Hostile, AHugeTrailerIsNeverRead) {
  TempDir dir;
  write_mailbag(dir, 3, "Trailer\r\n");
  ASSERT_EQ(truncate((dir.path() + "/SUMMARYA.JOV").c_str(), off_t{8} << 30), 0);
  RunOptions options;
  if (!SANITIZED) options.memory_limit = 64ul << 20;
  RunResult run = run_jov_sort(dir.path(), options);
  EXPECT_EQ(run.status, 0) << run.output;
  expect_sorted_pairs(dir, 3);
}

// Another user may be let write the files and their directory, but the new
// files cannot be made theirs: the mailbag is left alone rather than given
// to that user.
TEST(Hostile, AGroupMemberWhoIsNotTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
  const gid_t users = 100;
  TempDir dir;
  write_mailbag(dir, 3);
  for (const char* name : {"", "/SUMMARYA.JOV", "/MAILAIDX.JOV"}) {
    std::string path = dir.path() + name;
    ASSERT_EQ(chown(path.c_str(), 0, users), 0);
    ASSERT_EQ(chmod(path.c_str(), *name ? 0664 : 0775), 0);
  }
  auto before = dir.snapshot();
  RunOptions options;
  options.unprivileged = true;
  options.group = users;
  RunResult run = run_jov_sort(dir.path(), options);
  expect_ending(
      run.output,
      "**ERROR** Unable to rewrite SUMMARYA.JOV - Operation not permitted - exiting...\n");
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(dir.snapshot(), before);
}

std::string command_output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

// The new files get the old files' access control lists, and no other: a
// default list on the directory, which new files inherit, must not make
// the mail readable by its user where the old files had none.
TEST(Hostile, AccessControlListsAreKept) {
  if (system("command -v setfacl > /dev/null") != 0) GTEST_SKIP() << "setfacl is not installed";
  for (const char* old_list : {"u:nobody:rw,g:users:r", ""}) {
    SCOPED_TRACE(*old_list ? old_list : "no list");
    TempDir dir;
    write_mailbag(dir, 3);
    std::string files = "'" + dir.path() + "/SUMMARYA.JOV' '" + dir.path() + "/MAILAIDX.JOV'";
    std::string set = "setfacl -d -m u:daemon:r '" + dir.path() + "'";
    if (*old_list) set += " && setfacl -m " + std::string(old_list) + " " + files;
    if (system(set.c_str()) != 0) GTEST_SKIP() << "no access control lists here";
    std::string show = "cd '" + dir.path() + "' && getfacl -c SUMMARYA.JOV MAILAIDX.JOV";
    std::string before = command_output(show);
    EXPECT_EQ(before.find("user:daemon"), std::string::npos);
    EXPECT_EQ(run_jov_sort(dir.path()).status, 0);
    EXPECT_EQ(command_output(show), before);
    expect_sorted_pairs(dir, 3);
  }
}

// Without /proc (a chroot, a bare container) a run sorts as ever: nothing
// it names goes through /proc.
TEST(Hostile, NoProcNeeded) {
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
TEST(Hostile, AttributesTheRunnerMayNotSetAreLeftOff) {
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
