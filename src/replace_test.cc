#include "replace.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fixture.h"
#include "gtest/gtest.h"

namespace {

// Makes the Nth file operation fail with |error| instead of running it, and
// refuses unnamed files or exchanges altogether where asked to.
class FailingOps : public FileOps {
 public:
  FailingOps(int fail_at, int error, bool unnamed, bool exchange)
      : fail_at_(fail_at), error_(error), unnamed_(unnamed), exchange_(exchange) {}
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
  ssize_t write(int fd, const void* data, size_t size) override {
    return trip("write") ? -1 : FileOps::write(fd, data, size);
  }
  int set_mode(int fd, mode_t mode) override {
    return trip("set_mode") ? -1 : FileOps::set_mode(fd, mode);
  }
  int set_owner(int fd, uid_t owner, gid_t group) override {
    return trip("set_owner") ? -1 : FileOps::set_owner(fd, owner, group);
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
    if (++calls_ != fail_at_) return false;
    failed_ = op;
    errno = error_;
    return true;
  }
  static int refuse(int error) {
    errno = error;
    return -1;
  }
  int fail_at_, error_;
  bool unnamed_, exchange_;
  int calls_ = 0;
  const char* failed_ = nullptr;
};

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_), 0); }
  TempDir dir_;
  char cwd_[PATH_MAX];
};

Bytes bytes(const std::string& text) {
  return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

Buffer buffer(const std::string& text) {
  Buffer b{std::make_unique<unsigned char[]>(text.size()), text.size()};
  memcpy(b.data.get(), text.data(), text.size());
  return b;
}

// Walks the failing operation from the first on until the replacement
// succeeds: every run ends with the new pair, or with a failure that left the
// old pair, and leaves no temporary file behind.
TEST_F(Replace, EveryFailingOperationLeavesOneWholePair) {
  const std::string old_summary = PREAMBLE + "old list\r\n", old_index = "old index!!!";
  const std::string preamble = PREAMBLE, list = "new list\r\n", new_index = "new index!!!";
  const std::map<std::string, std::string> old_pair = {{"MAILAIDX.JOV", old_index},
                                                       {"SUMMARYA.JOV", old_summary}};
  const std::map<std::string, std::string> new_pair = {{"MAILAIDX.JOV", new_index},
                                                       {"SUMMARYA.JOV", preamble + list}};
  Mailbag mailbag{"MAILAIDX.JOV", "SUMMARYA.JOV", buffer(old_index), buffer(old_summary)};
  for (bool unnamed : {true, false}) {
    for (bool exchange : {true, false}) {
      for (int error : {EIO, ENOSPC}) {
        bool reached = true, succeeded = false;
        for (int n = 1; reached && n < 200; n++) {
          SCOPED_TRACE(testing::Message() << "unnamed " << unnamed << ", exchange " << exchange
                                          << ", error " << error << ", operation " << n);
          dir_.clear();
          dir_.write("SUMMARYA.JOV", old_summary);
          dir_.write("MAILAIDX.JOV", old_index);
          FailingOps ops(n, error, unnamed, exchange);
          ReplaceError failure;
          succeeded = replace_mailbag(ops, mailbag, {bytes(preamble), bytes(list)},
                                      bytes(new_index), &failure);
          reached = ops.failed() != nullptr;
          auto files = dir_.snapshot();
          if (succeeded && ops.failed() && std::string(ops.failed()) == "remove") {
            // An old file that could not be removed after the swap stays
            // under its temporary name.
            EXPECT_EQ(files.size(), 3u);
            for (const auto& [name, contents] : new_pair) EXPECT_EQ(files[name], contents);
          } else if (succeeded) {
            EXPECT_EQ(files, new_pair) << (ops.failed() ? ops.failed() : "");
          } else {
            EXPECT_EQ(files, old_pair) << ops.failed();
            EXPECT_EQ(failure.error, error);
            EXPECT_TRUE(failure.file == "MAILAIDX.JOV" || failure.file == "SUMMARYA.JOV");
          }
        }
        EXPECT_TRUE(succeeded);
      }
    }
  }
}

TEST_F(Replace, KeepsModesAndRefusesReadOnlyFiles) {
  dir_.write("SUMMARYA.JOV", "old");
  dir_.write("MAILAIDX.JOV", "old");
  Mailbag mailbag{"MAILAIDX.JOV", "SUMMARYA.JOV", buffer("old"), buffer("old")};
  FileOps ops;
  ReplaceError failure;
  chmod("SUMMARYA.JOV", 0620);
  chmod("MAILAIDX.JOV", 0444);
  EXPECT_FALSE(replace_mailbag(ops, mailbag, {bytes("new")}, bytes("new"), &failure));
  EXPECT_EQ(failure.file, "MAILAIDX.JOV");
  EXPECT_EQ(failure.error, EACCES);
  EXPECT_EQ(dir_.snapshot().size(), 2u);
  chmod("MAILAIDX.JOV", 0604);
  EXPECT_TRUE(replace_mailbag(ops, mailbag, {bytes("new")}, bytes("new"), &failure));
  struct stat st {};
  stat("SUMMARYA.JOV", &st);
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  stat("MAILAIDX.JOV", &st);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

}  // namespace
