// The other side of the seam, for tests: a file system held in memory
// (ModelFs) and a platform whose clock, console and signals a test sets
// and reads (ModelPlatform). With them a test drives a commit, a recovery
// or a whole run without the system, and stops or fails it at any call.
#ifndef JOV_SORT_MODEL_FS_H_
#define JOV_SORT_MODEL_FS_H_

#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "system.h"

/// A file system that keeps no order among its directory changes, as ext2
/// and FAT keep none: a test asks it, after any operation, for every state
/// that a crash could leave on the disk. Every operation can be made to
/// fail, or to stop the run there.
class ModelFs : public FileSystem {
 public:
  struct Inode {
    std::string data;
    std::string synced;  // what the disk holds of the data
    FileInfo::Kind kind = FileInfo::REGULAR;
    uint32_t mode = 0644;
    uint32_t uid = 0;
    Time mtime;
    Time ctime;
  };
  // One directory change: the names it sets (an inode, or 0 for none).
  struct Change {
    std::vector<std::pair<std::string, int>> names;
    bool rename = false;  // a rename, which a crash may leave under both names
  };
  // A state the disk may hold after a crash.
  struct Disk {
    std::map<std::string, int> names;
    std::map<int, Inode> inodes;
    // What the crash did: names lost since the last directory sync, a
    // rename left under both names, unsynced data lost, zeroed or torn.
    bool names_lost = false, both_names = false, data_lost = false, zeroed = false, torn = false;
    bool ntfs = false;  // the disk's file system, which a run on it finds again
  };

  ModelFs();
  explicit ModelFs(const Disk& disk);

  // Operations from |stop_at| on do nothing and fail, as if the process had
  // ended there; those in |fail_at| fail with |error|.
  int stop_at = 0;
  std::set<int> fail_at;
  int error = EIO;
  bool throw_instead = false;  // a failing operation runs out of memory instead
  bool threw = false;
  bool rename_dates = false;  // a rename dates the file anew, as FAT through fusefat does
  // Windows' NTFS: its journal keeps the directory's changes in the order
  // they were made, and any flush puts every change before it on disk; a
  // rename over or of an open file is refused, and a file removed while a
  // handle to it is open stays "delete pending" under its name, which then
  // can be neither opened nor made anew, until that handle closes.
  bool ntfs = false;
  // Files are mapped where |maps|, else refused as by a file system that
  // cannot map them, and a run reads them. A mapping holds its file as a
  // handle does; where |mapping_lost|, the file lost bytes while they were
  // mapped, and unmapping tells it.
  bool maps = false;
  bool mapping_lost = false;
  bool append_only = false;          // the directory's
  bool no_lock = false;              // the file system has no lock
  bool locked_by_other = false;      // another run holds the directory's lock
  uint32_t runner;                   // the user the run is, root by default where tests run as root
  std::set<std::string> immutable;   // files that are
  std::set<std::string> unopenable;  // files the runner may not open (EACCES)
  std::function<void(ModelFs&, const std::string& op)> before;  // runs before each operation

  int operations() const { return count_; }
  int commit_start = 0;  // the operations a sort made before its commit
  const std::vector<std::string>& log() const { return log_; }
  Time& clock() { return now_; }

  // A file a test puts in place, on disk at once.
  void put(const std::string& name, const std::string& data, uint32_t uid = 0);
  void put_special(const std::string& name, FileInfo::Kind kind);
  void link(const std::string& from, const std::string& to);
  void drop(const std::string& name);
  Inode* inode(const std::string& name);
  // What the directory holds now, name by name.
  std::map<std::string, std::string> contents() const;
  // Every state a crash now could leave: any subset of the directory
  // changes since the last directory sync, each rename also under both
  // names; the data written since a file's last sync lost, zeroed or torn.
  std::vector<Disk> crash_states() const;

  Error list(std::vector<std::string>* names) override;
  Error info(const std::string& name, FileInfo* info) override;
  Error info(const File& file, FileInfo* info) override;
  Error open(const std::string& name, bool write, File* file) override;
  Error create(const std::string& name, const Owner& owner, File* file) override;
  Error read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                size_t* got) override;
  Error map(const File& file, uint64_t offset, size_t size, Mapping* mapping) override;
  Error unmap(Mapping* mapping) override;
  Error write(const File& file, Bytes data) override;
  Error set_owner(const File& file, const Owner& owner) override;
  Error set_mode(const File& file, uint32_t mode) override;
  Error copy_attributes(const std::string& from, const File& file) override;
  Error sync(const File& file) override;
  Error close(File* file) override;
  Error rename(const std::string& from, const std::string& to) override;
  Error sync_directory() override;
  Error remove(const std::string& name) override;
  bool directory_refuses_changes() override { return append_only; }
  bool refuses_changes(const File& file) override;
  LockOutcome try_lock_directory() override;

 private:
  Error go(const char* op, const std::string& name);
  void set_name(const std::string& name, int number, bool rename);
  bool is_open(int number) const;
  File open_file(int number);
  int number_of(const File& file) const { return fds_.at(static_cast<int>(file.handle())); }
  FileInfo info_of(int number) const;

  std::map<std::string, int> names_;    // the directory as the run sees it
  std::map<std::string, int> durable_;  // the directory as the disk holds it
  std::vector<Change> pending_;         // changes since the last directory sync
  std::map<int, Inode> inodes_;
  std::map<int, int> fds_;
  struct Mapped {
    int number;
    std::string bytes;
  };
  std::list<Mapped> mapped_;  // each one's address is its mapping's base
  std::set<std::string> delete_pending_;
  int next_inode_ = 1;
  int next_fd_ = 100;
  int count_ = 0;
  std::vector<std::string> log_;
  Time now_;
};

/// A platform whose every answer a test sets: a clock that moves by |step|
/// each time it is read and by what a pause asks, a console it keeps, and
/// signals it counts as held or not.
class ModelPlatform : public Platform {
 public:
  int64_t now = 0;
  int64_t step = 0;
  uint64_t memory = 1048575;
  bool terminal = false;
  uint64_t next_random = 0xabc123;
  bool held = false;  // signals are held now
  int holds = 0;      // how often they were held
  std::string out;    // what standard output was given
  std::string err;
  int writes = 0;  // writes to standard output

  void hold_signals() override;
  void release_signals() override { held = false; }
  int64_t monotonic_ns() override { return now += step; }
  void pause(int64_t ns) override { now += ns; }
  uint64_t random_bits() override { return next_random++; }
  uint64_t available_memory() override { return memory; }
  bool console_is_terminal() override { return terminal; }
  bool write_console(Stream stream, const char* text, size_t size) override;
};

#endif  // JOV_SORT_MODEL_FS_H_
