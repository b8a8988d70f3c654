#include "replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "gtest/gtest.h"

namespace {

constexpr char UNNAMED[] = "(unnamed)";
constexpr int THROW = -1;  // an operation that runs out of memory instead

// The file systems a replacement meets: with or without unnamed files, with
// or without second names (hard links).
struct Mode {
  bool unnamed;
  bool links;
};
const Mode MODES[] = {{true, true}, {false, true}, {true, false}, {false, false}};

std::string describe_mode(const Mode& mode) {
  return std::string(mode.unnamed ? "unnamed files" : "named files") + ", " +
         (mode.links ? "hard links" : "no hard links");
}

// File operations that a test steers: the operations whose numbers are in
// |fail_at| fail with |error|; from |stop_at| on, every operation does
// nothing and fails, as if the process had ended there. Every operation that
// ran is recorded with the name it concerned, and what was written since a
// file's last sync can be thrown away, as a crash of the machine would.
class ScriptedOps : public FileOps {
 public:
  explicit ScriptedOps(Mode mode, std::set<int> fail_at = {}, int error = EIO, int stop_at = 0)
      : mode_(mode), fail_at_(std::move(fail_at)), error_(error), stop_at_(stop_at) {}

  struct Call {
    std::string op;
    std::string name;      // the name it concerned, if any
    bool durable = false;  // the file it names or writes has no data that is not on disk
  };
  const std::vector<Call>& calls() const { return calls_; }
  int count() const { return count_; }
  // The operation that failed first, or "".
  const std::string& failed() const { return failed_; }
  // The name the first failing operation concerned.
  const std::string& failed_name() const { return failed_name_; }

  int create_unnamed(mode_t mode) override {
    if (!mode_.unnamed) return refuse(EOPNOTSUPP);
    if (!go("create_unnamed", UNNAMED)) return -1;
    int fd = FileOps::create_unnamed(mode);
    if (fd >= 0) names_[fd] = UNNAMED;
    return fd;
  }
  int create(const char* name, mode_t mode) override {
    if (!go("create", name)) return -1;
    int fd = FileOps::create(name, mode);
    if (fd >= 0) names_[fd] = name;
    return fd;
  }
  int link(int fd, const char* name) override {
    if (!go("link", name)) return -1;
    calls_.back().durable = dirty_.count(inode(fd)) == 0;
    names_[fd] = name;
    return FileOps::link(fd, name);
  }
  int link_name(const char* from, const char* to) override {
    if (!mode_.links) return refuse(EPERM);
    return go("link_name", to) ? FileOps::link_name(from, to) : -1;
  }
  ssize_t read_at(int fd, void* data, size_t size, off_t offset) override {
    return go("read_at", "") ? FileOps::read_at(fd, data, size, offset) : -1;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (!go("write", names_[fd])) return -1;
    dirty_.insert(inode(fd));
    return FileOps::write(fd, data, size);
  }
  int set_mode(int fd, mode_t mode) override {
    return go("set_mode", names_[fd]) ? FileOps::set_mode(fd, mode) : -1;
  }
  int set_owner(int fd, uid_t owner, gid_t group) override {
    return go("set_owner", names_[fd]) ? FileOps::set_owner(fd, owner, group) : -1;
  }
  int copy_attributes(const char* from, int fd) override {
    return go("copy_attributes", from) ? FileOps::copy_attributes(from, fd) : -1;
  }
  int sync(int fd) override {
    if (!go("sync", names_[fd])) return -1;
    int result = FileOps::sync(fd);
    struct stat st {};
    if (result == 0 && fstat(fd, &st) == 0) {
      synced_[st.st_ino] = st.st_size;
      dirty_.erase(st.st_ino);
    }
    return result;
  }
  int close(int fd) override {
    bool ran = go("close", names_[fd]);
    FileOps::close(fd);  // a failing close still closes
    return ran ? 0 : -1;
  }
  int rename(const char* from, const char* to) override {
    if (!go("rename", to)) return -1;
    struct stat st {};
    calls_.back().durable = lstat(from, &st) == 0 && dirty_.count(st.st_ino) == 0;
    return FileOps::rename(from, to);
  }
  int sync_directory() override {
    return go("sync_directory", ".") ? FileOps::sync_directory() : -1;
  }
  int remove(const char* name) override { return go("remove", name) ? FileOps::remove(name) : -1; }

  // Cuts every file of the current directory back to what its last sync put
  // on disk.
  void lose_unsynced_data(const TempDir& dir) const {
    for (const auto& [name, contents] : dir.snapshot()) {
      struct stat st {};
      std::string path = dir.path() + "/" + name;
      if (stat(path.c_str(), &st) != 0) continue;
      auto synced = synced_.find(st.st_ino);
      if (dirty_.count(st.st_ino) != 0) {
        EXPECT_EQ(truncate(path.c_str(), synced == synced_.end() ? 0 : synced->second), 0);
      }
    }
  }

 private:
  bool go(const char* op, const std::string& name) {
    ++count_;
    if (stop_at_ > 0 && count_ >= stop_at_) {
      errno = EIO;
      return false;
    }
    calls_.push_back({op, name});
    if (fail_at_.count(count_) == 0) return true;
    if (failed_.empty()) {
      failed_ = op;
      failed_name_ = name;
    }
    if (error_ == THROW) throw std::bad_alloc();
    errno = error_;
    return false;
  }
  static int refuse(int error) {
    errno = error;
    return -1;
  }
  static ino_t inode(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  Mode mode_;
  std::set<int> fail_at_;
  int error_;
  int stop_at_;
  int count_ = 0;
  std::vector<Call> calls_;
  std::string failed_, failed_name_;
  std::map<int, std::string> names_;
  std::map<ino_t, off_t> synced_;
  std::set<ino_t> dirty_;  // files written since their last sync
};

const std::string HEAD = "Messages that you selected\r\n--\r\n";
const std::string OLD_SUMMARY = HEAD + "old list\r\n", OLD_INDEX = "old index!!!";
const std::string NEW_LIST = "new list, longer\r\n", NEW_INDEX = "new index!!!new index!!!";

const std::map<std::string, std::string> OLD_PAIR = {{"MAILAIDX.JOV", OLD_INDEX},
                                                     {"SUMMARYA.JOV", OLD_SUMMARY}};
const std::map<std::string, std::string> NEW_PAIR = {{"MAILAIDX.JOV", NEW_INDEX},
                                                     {"SUMMARYA.JOV", HEAD + NEW_LIST}};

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
    BytesSource list(bytes(NEW_LIST));
    NewSummary summary{summary_fd_, HEAD.size(), &list};
    return replace_mailbag(ops, mailbag_, summary, bytes(NEW_INDEX), error);
  }
  // What a later run's recovery makes of the directory, through |ops|.
  Recovery recover_here(ReplaceError* error = nullptr, FileOps* ops = nullptr) {
    FileOps real;
    int lock = -1;
    std::vector<Recovered> recovered;
    ReplaceError ignored;
    Recovery outcome = recover(ops ? *ops : real, &lock, &recovered, error ? error : &ignored);
    if (lock >= 0) ::close(lock);
    return outcome;
  }
  // Stops a replacement in |mode| just after the new summary file took its
  // name, the index file still to come.
  bool stop_between_files(Mode mode, int calls) {
    for (int stop = 1; stop <= calls; stop++) {
      make();
      ScriptedOps ops(mode, {}, EIO, stop);
      ReplaceError ignored;
      replace(ops, &ignored);
      if (!ops.calls().empty() && ops.calls().back().op == "rename" &&
          ops.calls().back().name == "SUMMARYA.JOV")
        return true;
    }
    return false;
  }
  // The operations of a whole replacement in |mode|.
  int operations(Mode mode) {
    make();
    ScriptedOps count(mode);
    ReplaceError ignored;
    EXPECT_TRUE(replace(count, &ignored));
    return count.count();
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

// The mailbag file an operation on |name| works for.
std::string concerned(const std::string& name) {
  if (name.find("SUMMARYA.JOV") != std::string::npos) return "SUMMARYA.JOV";
  if (name.find("MAILAIDX.JOV") != std::string::npos) return "MAILAIDX.JOV";
  return "";
}

// Walks the failing operation from the first on until the replacement
// succeeds: every run ends with the new pair, or with a failure that left the
// old pair and nothing beside it and names the file concerned.
TEST_F(Replace, EveryFailingOperationLeavesOneWholePair) {
  for (const Mode& mode : MODES) {
    int calls = operations(mode);
    for (int error : {EIO, ENOSPC, THROW}) {
      for (int n = 1; n <= calls; n++) {
        SCOPED_TRACE(testing::Message()
                     << describe_mode(mode) << ", error " << error << ", operation " << n);
        make();
        ScriptedOps ops(mode, {n}, error);
        ReplaceError failure;
        bool succeeded = replace(ops, &failure);
        if (succeeded) {
          // Only the removal of what the new pair no longer needs may fail
          // after the change: the next run removes it. A second name that
          // finds no room moves the old file aside instead.
          bool aside = ops.failed() == "link_name" && error == ENOSPC;
          EXPECT_TRUE(ops.failed() == "remove" || aside) << ops.failed();
          EXPECT_EQ(recover_here(&failure), aside ? Recovery::NOTHING : Recovery::DONE)
              << describe(failure);
          EXPECT_EQ(dir_.snapshot(), NEW_PAIR);
          continue;
        }
        EXPECT_EQ(dir_.snapshot(), OLD_PAIR) << ops.failed();
        EXPECT_EQ(failure.error, error == THROW ? ENOMEM : error);
        EXPECT_FALSE(failure.left);
        // The record and the directory concern the pair: they name the
        // summary file, the first of the two.
        const std::string& name = ops.failed_name();
        std::string file = name == "." || name.find(".run") != std::string::npos ? "SUMMARYA.JOV"
                                                                                 : concerned(name);
        if (name == UNNAMED || name.empty())
          EXPECT_TRUE(failure.file == "SUMMARYA.JOV" || failure.file == "MAILAIDX.JOV");
        else
          EXPECT_EQ(failure.file, file) << ops.failed() << " " << name;
      }
    }
  }
}

// A crash after any operation of a replacement, with or without the data
// written since each file's last sync, then a recovery: the old pair or the
// new pair, and nothing beside it. The recovery itself may be stopped at any
// of its operations; the run after it finishes it.
TEST_F(Replace, ACrashAnywhereLeavesWhatTheNextRunMakesWhole) {
  for (const Mode& mode : MODES) {
    int calls = operations(mode);
    for (bool lose_data : {false, true}) {
      for (int stop = 1; stop <= calls + 1; stop++) {
        for (int recovery_stop = 0; recovery_stop < 12; recovery_stop++) {
          SCOPED_TRACE(testing::Message()
                       << describe_mode(mode) << ", stopped at " << stop << ", data lost "
                       << lose_data << ", recovery stopped at " << recovery_stop);
          make();
          ScriptedOps ops(mode, {}, EIO, stop);
          ReplaceError ignored;
          replace(ops, &ignored);
          if (lose_data) ops.lose_unsynced_data(dir_);
          if (recovery_stop > 0) {
            ScriptedOps stopped(mode, {}, EIO, recovery_stop);
            recover_here(nullptr, &stopped);
          }
          EXPECT_NE(recover_here(&ignored), Recovery::FAILED) << describe(ignored);
          auto files = dir_.snapshot();
          EXPECT_TRUE(files == OLD_PAIR || files == NEW_PAIR) << files.size() << " files";
        }
      }
    }
  }
}

// Two operations fail, the second often an undo: the run says that it left
// something, and the next run makes one whole pair of it.
TEST_F(Replace, ASecondFailureLeavesWhatTheNextRunMakesWhole) {
  for (const Mode& mode : MODES) {
    int calls = operations(mode);
    for (int first = 1; first <= calls; first++) {
      for (int second = first + 1; second <= calls + 4; second++) {
        SCOPED_TRACE(testing::Message()
                     << describe_mode(mode) << ", operations " << first << " and " << second);
        make();
        ScriptedOps ops(mode, {first, second}, EIO);
        ReplaceError failure;
        bool succeeded = replace(ops, &failure);
        auto files = dir_.snapshot();
        if (!succeeded && !failure.left) {
          EXPECT_EQ(files, OLD_PAIR);
        }
        if (failure.left) {
          EXPECT_NE(describe(failure).find("the next run"), std::string::npos);
        }
        EXPECT_NE(recover_here(&failure), Recovery::FAILED) << describe(failure);
        files = dir_.snapshot();
        if (succeeded)
          EXPECT_EQ(files, NEW_PAIR);
        else
          EXPECT_TRUE(files == OLD_PAIR || (failure.left && files == NEW_PAIR))
              << files.size() << " files";
      }
    }
  }
}

// The order of the durable steps: the record is on disk before the change
// names any other file; a new file is on disk before it is named and before
// it takes the mailbag file's name; the directory is on disk before any old
// file goes, and the record goes last.
TEST_F(Replace, DurableStepsInOrder) {
  for (const Mode& mode : MODES) {
    SCOPED_TRACE(describe_mode(mode));
    make();
    ScriptedOps ops(mode);
    ReplaceError ignored;
    ASSERT_TRUE(replace(ops, &ignored));
    bool record_file_synced = false, record_synced = false, directory_synced = false;
    std::string last_removed;
    for (const auto& call : ops.calls()) {
      SCOPED_TRACE(call.op + " " + call.name);
      bool record = call.name.find(".run") != std::string::npos;
      // The record is on disk once its file and then its directory are.
      if (call.op == "sync" && record) record_file_synced = true;
      if (call.op == "sync_directory" && record_file_synced) record_synced = true;
      if ((call.op == "create" || call.op == "link") && !record) {
        EXPECT_TRUE(record_synced);
      }
      if (call.op == "link") {
        EXPECT_TRUE(call.durable);
      }
      if (call.op == "rename" && (call.name == "SUMMARYA.JOV" || call.name == "MAILAIDX.JOV")) {
        EXPECT_TRUE(call.durable);
        directory_synced = false;  // until the directory goes to disk after it
      }
      if (call.op == "sync_directory") directory_synced = true;
      if (call.op == "remove") {
        EXPECT_TRUE(directory_synced);
        last_removed = call.name;
      }
    }
    EXPECT_TRUE(directory_synced);
    EXPECT_NE(last_removed.find(".run"), std::string::npos);
    EXPECT_EQ(dir_.snapshot(), NEW_PAIR);
  }
}

// A recovery never touches a mailbag that was put in place since the run
// was stopped: a new download, or the old files put back with their times
// (cp -p, unzip); nor a hidden file that no record of a run explains.
TEST_F(Replace, RecoveryTouchesOnlyWhatTheRunMade) {
  struct stat summary_before {
  }, index_before{};
  make();
  stat("SUMMARYA.JOV", &summary_before);
  stat("MAILAIDX.JOV", &index_before);
  struct Case {
    const char* name;
    std::string summary, index;
    bool old_times;
    const char* file;  // where the recovery sees the change
  };
  const Case cases[] = {
      {"a new download", HEAD + "a new download\r\n", "new download", false, "MAILAIDX.JOV"},
      {"the old files put back", OLD_SUMMARY, OLD_INDEX, true, "SUMMARYA.JOV"},
  };
  for (const Mode& mode : MODES) {
    int calls = operations(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << describe_mode(mode) << ", " << c.name);
      ASSERT_TRUE(stop_between_files(mode, calls));
      dir_.write("SUMMARYA.JOV", c.summary);
      dir_.write("MAILAIDX.JOV", c.index);
      if (c.old_times) {
        timespec summary_times[] = {summary_before.st_atim, summary_before.st_mtim};
        timespec index_times[] = {index_before.st_atim, index_before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, "SUMMARYA.JOV", summary_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, "MAILAIDX.JOV", index_times, 0), 0);
      }
      auto before = dir_.snapshot();
      ReplaceError error;
      EXPECT_EQ(recover_here(&error), Recovery::FAILED);
      EXPECT_EQ(error.file, c.file);
      EXPECT_EQ(describe(error), "it changed after an interrupted run");
      EXPECT_EQ(dir_.snapshot(), before);
    }
  }
  // Files of an older version, and a record that cannot be read beside a
  // file of its run, are left; a record alone that cannot be read was being
  // written when its run stopped.
  make();
  dir_.write(".SUMMARYA.JOV.0123456789ab", "an old copy");
  dir_.write(".MAILAIDX.JOV.0123456789ab.run", "jov-sort recovery rec");
  dir_.write(".MAILAIDX.JOV.0123456789ab.new", "a new index");
  auto before = dir_.snapshot();
  ReplaceError error;
  EXPECT_EQ(recover_here(&error), Recovery::FAILED);
  EXPECT_EQ(describe(error), "the record of an interrupted run cannot be read");
  EXPECT_EQ(dir_.snapshot(), before);
  unlink(".MAILAIDX.JOV.0123456789ab.new");
  EXPECT_EQ(recover_here(), Recovery::DONE);
  auto expected = OLD_PAIR;
  expected[".SUMMARYA.JOV.0123456789ab"] = "an old copy";
  EXPECT_EQ(dir_.snapshot(), expected);
  // A file that only has a record's name is no record.
  dir_.write(".MAILAIDX.JOV.0123456789ab.run", "precious notes");
  ASSERT_EQ(mkfifo(".MAILAIDX.JOV.00000000cafe.run", 0600), 0);
  ASSERT_EQ(mkdir(".MAILAIDX.JOV.00000000beef.run", 0700), 0);
  before = dir_.snapshot();
  EXPECT_EQ(recover_here(), Recovery::NOTHING);
  EXPECT_EQ(dir_.snapshot(), before);
}

// Where a run beside this one (on a file system without locks) put its own
// file in the mailbag's place, this run's undo leaves that file where it is.
TEST_F(Replace, AnUndoGivesUpOnlyItsOwnFile) {
  class BesideOps : public FileOps {
   public:
    int rename(const char* from, const char* to) override {
      if (std::string(to) != "MAILAIDX.JOV") return FileOps::rename(from, to);
      std::ofstream("beside", std::ios::binary) << "another run's summary";
      FileOps::rename("beside", "SUMMARYA.JOV");
      errno = EIO;
      return -1;
    }
  };
  make();
  BesideOps ops;
  ReplaceError failure;
  EXPECT_FALSE(replace(ops, &failure));
  EXPECT_TRUE(failure.left);
  EXPECT_EQ(dir_.read("SUMMARYA.JOV"), "another run's summary");
  EXPECT_EQ(dir_.read("MAILAIDX.JOV"), OLD_INDEX);
}

// A record that another user made is never acted on: it could have been
// planted to put that user's file in the mailbag's place.
TEST_F(Replace, ARecordOfAnotherUserIsNotActedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_TRUE(stop_between_files(MODES[0], operations(MODES[0])));
  for (const auto& [name, contents] : dir_.snapshot())
    if (name.ends_with(".run")) {
      ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    }
  auto before = dir_.snapshot();
  ReplaceError error;
  EXPECT_EQ(recover_here(&error), Recovery::FAILED);
  EXPECT_EQ(describe(error), "the record of an interrupted run is another user's");
  EXPECT_EQ(dir_.snapshot(), before);
}

// A recovery that fails names the file whose step failed, and the run
// after it finishes the recovery.
TEST_F(Replace, ARecoveryThatFailsNamesItsFile) {
  for (const Mode& mode : MODES) {
    int calls = operations(mode);
    for (int n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << describe_mode(mode) << ", operation " << n);
      ASSERT_TRUE(stop_between_files(mode, calls));
      ScriptedOps failing(mode, {n}, EIO);
      ReplaceError error;
      Recovery outcome = recover_here(&error, &failing);
      if (failing.failed().empty()) {
        EXPECT_EQ(outcome, Recovery::DONE);
        break;
      }
      if (outcome == Recovery::FAILED) {
        const std::string& name = failing.failed_name();
        // The directory and the record concern the pair: they name the
        // summary file, the first of the two.
        bool pair = name == "." || name.find(".run") != std::string::npos;
        EXPECT_EQ(error.file, pair ? "SUMMARYA.JOV" : concerned(name))
            << failing.failed() << " " << name;
        EXPECT_TRUE(error.left);
      }
      EXPECT_EQ(recover_here(), Recovery::DONE);
      EXPECT_EQ(dir_.snapshot(), NEW_PAIR);
    }
  }
}

// The preamble and the list go to the new file a block at a time: every
// byte of both arrives, whatever their sizes against the block.
TEST_F(Replace, LongPreamblesAndListsArriveWhole) {
  for (size_t preamble : {size_t{0}, size_t{65535}, size_t{65536}, size_t{200001}}) {
    for (size_t list_size : {size_t{1}, size_t{65536}, size_t{65537}, size_t{300000}}) {
      SCOPED_TRACE(testing::Message() << preamble << " " << list_size);
      std::string head(preamble, 'p'), list(list_size, 'l');
      for (size_t i = 0; i < head.size(); i += 97) head[i] = static_cast<char>(i);
      for (size_t i = 0; i < list.size(); i += 89) list[i] = static_cast<char>(i / 89);
      make(head + "old list\r\n");
      BytesSource source(bytes(list));
      NewSummary summary{summary_fd_, preamble, &source};
      FileOps ops;
      ReplaceError error;
      ASSERT_TRUE(replace_mailbag(ops, mailbag_, summary, bytes(NEW_INDEX), &error));
      auto files = dir_.snapshot();
      EXPECT_EQ(files.size(), 2u);
      EXPECT_TRUE(files["SUMMARYA.JOV"] == head + list);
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
// the mailbag to someone else. Where they match, they are not set at all.
TEST_F(Replace, KeepsOwnersOrFails) {
  class RefusingOwner : public FileOps {
   public:
    int set_owner(int, uid_t, gid_t) override {
      errno = EPERM;
      return -1;
    }
    int set_mode(int, mode_t) override {
      errno = ENOSYS;  // as on FAT
      return -1;
    }
  };
  for (bool other_owner : {false, true}) {
    SCOPED_TRACE(other_owner);
    make();
    chmod("SUMMARYA.JOV", 0600);
    chmod("MAILAIDX.JOV", 0600);
    open_pair();
    if (other_owner) mailbag_.summary_opened.st_gid += 1;
    RefusingOwner ops;
    ReplaceError failure;
    EXPECT_EQ(replace(ops, &failure), !other_owner);
    EXPECT_EQ(dir_.snapshot(), other_owner ? OLD_PAIR : NEW_PAIR);
    if (other_owner) {
      EXPECT_EQ(failure.error, EPERM);
      EXPECT_EQ(failure.file, "SUMMARYA.JOV");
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
