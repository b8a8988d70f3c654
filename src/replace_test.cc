#include "replace.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "fixture.h"
#include "gtest/gtest.h"

namespace {

// Makes the file operations whose numbers are in |fail_at| fail with
// |error| instead of running them, and refuses unnamed files or exchanges
// altogether where asked to.
class FailingOps : public FileOps {
 public:
  FailingOps(std::set<int> fail_at, int error, bool unnamed, bool exchange)
      : fail_at_(std::move(fail_at)), error_(error), unnamed_(unnamed), exchange_(exchange) {}
  int calls() const { return calls_; }
  const char* failed() const { return failed_; }

  int create_unnamed(mode_t mode) override {
    if (!unnamed_) return refuse(EOPNOTSUPP);
    return trip("create_unnamed") ? -1 : FileOps::create_unnamed(mode);
  }
  int create(const char* name, mode_t mode) override {
    return trip("create") ? -1 : FileOps::create(name, mode);
  }
  int link(int fd, const char* name) override {
    return trip("link") ? -1 : FileOps::link(fd, name);
  }
  int link_name(const char* from, const char* to) override {
    return trip("link_name") ? -1 : FileOps::link_name(from, to);
  }
  ssize_t read_at(int fd, void* data, size_t size, off_t offset) override {
    return trip("read_at") ? -1 : FileOps::read_at(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return trip("write") ? -1 : FileOps::write(fd, data, size);
  }
  int set_mode(int fd, mode_t mode) override {
    return trip("set_mode") ? -1 : FileOps::set_mode(fd, mode);
  }
  int set_owner(int fd, uid_t owner, gid_t group) override {
    return trip("set_owner") ? -1 : FileOps::set_owner(fd, owner, group);
  }
  int copy_attributes(const char* from, int fd) override {
    return trip("copy_attributes") ? -1 : FileOps::copy_attributes(from, fd);
  }
  int sync(int fd) override { return trip("sync") ? -1 : FileOps::sync(fd); }
  int close(int fd) override {
    if (!trip("close")) return FileOps::close(fd);
    FileOps::close(fd);  // a failing close still closes
    return -1;
  }
  int exchange(const char* a, const char* b) override {
    if (!exchange_) return refuse(EINVAL);
    return trip("exchange") ? -1 : FileOps::exchange(a, b);
  }
  int rename(const char* from, const char* to) override {
    return trip("rename") ? -1 : FileOps::rename(from, to);
  }
  int sync_directory() override { return trip("sync_directory") ? -1 : FileOps::sync_directory(); }
  int remove(const char* name) override { return trip("remove") ? -1 : FileOps::remove(name); }

 private:
  bool trip(const char* op) {
    if (fail_at_.count(++calls_) == 0) return false;
    if (!failed_) failed_ = op;
    errno = error_;
    return true;
  }
  static int refuse(int error) {
    errno = error;
    return -1;
  }
  std::set<int> fail_at_;
  int error_;
  bool unnamed_, exchange_;
  int calls_ = 0;
  const char* failed_ = nullptr;
};

// Not the fixture's preamble: constants of another file may not be made yet.
const std::string HEAD = "Messages that you selected\r\n--\r\n";
const std::string OLD_SUMMARY = HEAD + "old list\r\n", OLD_INDEX = "old index!!!";
const std::string NEW_LIST = "new list\r\n", NEW_INDEX = "new index!!!";

Bytes bytes(const std::string& text) {
  return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// A mailbag in the current directory, opened as a run opens it.
class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    close_summary();
    ASSERT_EQ(chdir(cwd_), 0);
  }
  void make(const std::string& summary = OLD_SUMMARY, const std::string& index = OLD_INDEX) {
    close_summary();
    dir_.clear();
    dir_.write("SUMMARYA.JOV", summary);
    dir_.write("MAILAIDX.JOV", index);
    open_pair();
  }
  // Opens the files as a run does, after a test has changed them.
  void open_pair() {
    close_summary();
    mailbag_ = Mailbag{"MAILAIDX.JOV", "SUMMARYA.JOV", 0, {}, {}};
    summary_fd_ = open_summary("SUMMARYA.JOV", &mailbag_.summary_opened);
    int index_fd = open_index("MAILAIDX.JOV", &mailbag_.index_opened);
    ASSERT_GE(summary_fd_, 0);
    ASSERT_GE(index_fd, 0);
    mailbag_.index_size = static_cast<uint64_t>(mailbag_.index_opened.st_size);
    ::close(index_fd);
  }
  bool replace(FileOps& ops, ReplaceError* error) {
    NewSummary summary{summary_fd_, HEAD.size(), bytes(NEW_LIST)};
    return replace_mailbag(ops, mailbag_, summary, bytes(NEW_INDEX), error);
  }
  void close_summary() {
    if (summary_fd_ >= 0) ::close(summary_fd_);
    summary_fd_ = -1;
  }
  TempDir dir_;
  Mailbag mailbag_;
  int summary_fd_ = -1;
  char cwd_[PATH_MAX];
};

const std::map<std::string, std::string> OLD_PAIR = {{"MAILAIDX.JOV", OLD_INDEX},
                                                     {"SUMMARYA.JOV", OLD_SUMMARY}};
const std::map<std::string, std::string> NEW_PAIR = {{"MAILAIDX.JOV", NEW_INDEX},
                                                     {"SUMMARYA.JOV", HEAD + NEW_LIST}};

// Walks the failing operation from the first on until the replacement
// succeeds: every run ends with the new pair, or with a failure that left the
// old pair, and leaves no temporary file behind.
TEST_F(Replace, EveryFailingOperationLeavesOneWholePair) {
  for (bool unnamed : {true, false}) {
    for (bool exchange : {true, false}) {
      // EPERM from a second name makes the old file move aside instead.
      for (int error : {EIO, ENOSPC, EPERM}) {
        bool reached = true, succeeded = false;
        for (int n = 1; reached && n < 200; n++) {
          SCOPED_TRACE(testing::Message() << "unnamed " << unnamed << ", exchange " << exchange
                                          << ", error " << error << ", operation " << n);
          make();
          FailingOps ops({n}, error, unnamed, exchange);
          ReplaceError failure;
          succeeded = replace(ops, &failure);
          reached = ops.failed() != nullptr;
          auto files = dir_.snapshot();
          bool moved_aside =
              error == EPERM && std::string(ops.failed() ? ops.failed() : "") == "link_name";
          if (succeeded && ops.failed() && std::string(ops.failed()) == "remove") {
            // An old file that could not be removed after the swap stays
            // under its temporary name.
            EXPECT_EQ(files.size(), 3u);
            for (const auto& [name, contents] : NEW_PAIR) EXPECT_EQ(files[name], contents);
          } else if (succeeded) {
            EXPECT_EQ(files, NEW_PAIR) << (ops.failed() ? ops.failed() : "");
            EXPECT_TRUE(!ops.failed() || moved_aside || std::string(ops.failed()) == "set_owner")
                << ops.failed();
          } else {
            EXPECT_EQ(files, OLD_PAIR) << ops.failed();
            EXPECT_EQ(failure.error, error);
            EXPECT_EQ(failure.kept, "");
            EXPECT_TRUE(failure.file == "MAILAIDX.JOV" || failure.file == "SUMMARYA.JOV");
          }
        }
        EXPECT_TRUE(succeeded);
      }
    }
  }
}

// Two operations fail, the second often an undo: no old file is ever lost.
// Where the names no longer hold the old pair, they hold one whole pair, and
// the failure names where each old file left is kept.
TEST_F(Replace, NoSecondFailureLosesAnOldFile) {
  for (bool exchange : {true, false}) {
    make();
    FailingOps count({}, 0, true, exchange);
    ReplaceError ignored;
    ASSERT_TRUE(replace(count, &ignored));
    int calls = count.calls();
    for (int first = 1; first <= calls; first++) {
      for (int second = first + 1; second <= calls + 2; second++) {
        SCOPED_TRACE(testing::Message()
                     << "exchange " << exchange << ", operations " << first << " and " << second);
        make();
        FailingOps ops({first, second}, EIO, true, exchange);
        ReplaceError failure;
        bool succeeded = replace(ops, &failure);
        auto files = dir_.snapshot();
        std::multiset<std::string> contents;
        for (const auto& [name, bytes] : files) contents.insert(bytes);
        if (succeeded || failure.kept.empty()) {
          for (const auto& [name, bytes] : succeeded ? NEW_PAIR : OLD_PAIR)
            EXPECT_EQ(files[name], bytes) << name;
          continue;
        }
        EXPECT_EQ(contents.count(OLD_SUMMARY) + contents.count(OLD_INDEX), 2u);
        for (const char* kept : {OLD_SUMMARY.c_str(), OLD_INDEX.c_str()}) {
          bool in_place = files["SUMMARYA.JOV"] == kept || files["MAILAIDX.JOV"] == kept;
          bool named = false;
          for (const auto& [name, bytes] : files)
            named = named || (bytes == kept && failure.kept.find(name) != std::string::npos);
          EXPECT_TRUE(in_place || named) << kept;
        }
        bool whole = (files["SUMMARYA.JOV"] == OLD_SUMMARY) == (files["MAILAIDX.JOV"] == OLD_INDEX);
        // Renames cannot be taken back twice: a rename that puts an old
        // file back removes the new one.
        std::string failed = ops.failed();
        bool second_swap = failed == "exchange" || failed == "rename";
        EXPECT_TRUE(whole || second_swap || (!exchange && failed == "sync_directory")) << failed;
      }
    }
  }
}

// A file changed by another program while the run went on is not replaced.
TEST_F(Replace, RefusesAFileThatChanged) {
  class AppendingOps : public FileOps {
   public:
    explicit AppendingOps(const char* name) : name_(name) {}
    int sync(int fd) override {
      if (name_) {
        std::ofstream(name_, std::ios::app | std::ios::binary) << "appended\r\n";
        name_ = nullptr;
      }
      return FileOps::sync(fd);
    }

   private:
    const char* name_;
  };
  for (const char* name : {"SUMMARYA.JOV", "MAILAIDX.JOV"}) {
    SCOPED_TRACE(name);
    make();
    AppendingOps ops(name);
    ReplaceError failure;
    EXPECT_FALSE(replace(ops, &failure));
    EXPECT_EQ(failure.file, name);
    EXPECT_EQ(describe(failure), "it changed during the run");
    auto expected = OLD_PAIR;
    expected[name] += "appended\r\n";
    EXPECT_EQ(dir_.snapshot(), expected);
  }
  // An index file that had another size when it was found.
  make();
  mailbag_.index_size += INDEX_RECORD_SIZE;
  FileOps ops;
  ReplaceError failure;
  EXPECT_FALSE(replace(ops, &failure));
  EXPECT_EQ(failure.file, "MAILAIDX.JOV");
  EXPECT_EQ(dir_.snapshot(), OLD_PAIR);
}

// The owner of a new file cannot be set by a user who is not root: where
// the old file's owner or group is another, the run fails rather than leave
// the mailbag to someone else.
TEST_F(Replace, KeepsOwnersOrFails) {
  class RefusingOwner : public FileOps {
   public:
    int set_owner(int, uid_t, gid_t) override {
      errno = EPERM;
      return -1;
    }
  };
  for (bool other_owner : {false, true}) {
    SCOPED_TRACE(other_owner);
    make();
    if (other_owner) mailbag_.summary_opened.st_gid += 1;
    RefusingOwner ops;
    ReplaceError failure;
    EXPECT_EQ(replace(ops, &failure), !other_owner);
    EXPECT_EQ(dir_.snapshot(), other_owner ? OLD_PAIR : NEW_PAIR);
    if (other_owner) {
      EXPECT_EQ(failure.error, EPERM);
    }
  }
}

TEST_F(Replace, KeepsModesAttributesAndRefusesReadOnlyFiles) {
  make();
  chmod("SUMMARYA.JOV", 0620);
  chmod("MAILAIDX.JOV", 0444);
  open_pair();
  FileOps ops;
  ReplaceError failure;
  EXPECT_FALSE(replace(ops, &failure));
  EXPECT_EQ(failure.file, "MAILAIDX.JOV");
  EXPECT_EQ(failure.error, EACCES);
  EXPECT_EQ(dir_.snapshot().size(), 2u);
  chmod("MAILAIDX.JOV", 0604);
  bool attributes = setxattr("SUMMARYA.JOV", "user.jov", "kept", 4, 0) == 0;
  open_pair();
  EXPECT_TRUE(replace(ops, &failure));
  struct stat st {};
  stat("SUMMARYA.JOV", &st);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  stat("MAILAIDX.JOV", &st);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (attributes) {
    char value[8] = {};
    EXPECT_EQ(getxattr("SUMMARYA.JOV", "user.jov", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
}

}  // namespace
