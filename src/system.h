// The seam between jov-sort and the system it runs on: every call a run
// makes to the file system (FileSystem) and to the process and its console
// (Platform). Nothing above it calls the system, and its types are the
// tool's own, so that a test can drive a whole run on a model, stop it at
// any call or make that call fail, and another system can take its place.
#ifndef JOV_SORT_SYSTEM_H_
#define JOV_SORT_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer.h"

/// Why a call failed: the system's reason as an error number of <cerrno>
/// (ENOENT, EACCES, ...), onto which every system maps its own; 0 for none.
struct Error {
  int code = 0;
  bool failed() const { return code != 0; }
  bool is(int reason) const { return code == reason; }
};

/// A moment on a clock, as a file system dates its files.
struct Time {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t in_ns() const { return seconds * 1000000000 + nanoseconds; }
  bool operator==(const Time&) const = default;
};

/// Who a file belongs to, as the system numbers its users and groups.
struct Owner {
  uint32_t user = 0;
  uint32_t group = 0;
  bool operator==(const Owner&) const = default;
};

/// What a name or an open file is, as the system tells it.
struct FileInfo {
  enum Kind { REGULAR, DIRECTORY, OTHER } kind = OTHER;  // OTHER: a link, a FIFO, a device
  uint64_t device = 0;                                   // with |inode|, which file it is
  uint64_t inode = 0;
  uint64_t size = 0;
  Time modified;
  Time changed;  // the last change to the file or to its facts
  uint64_t links = 1;
  uint32_t mode = 0;  // the permission bits, which a new file takes
  Owner owner;
  bool mine = false;      // the runner owns it
  bool writable = false;  // anybody at all may write it, by its permission bits
  bool is_regular() const { return kind == REGULAR; }
  bool is_directory() const { return kind == DIRECTORY; }
  bool same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

class FileSystem;

/// An open file, closed when it goes out of scope. A file that was written
/// is closed with FileSystem::close() instead, whose failure counts.
class File {
 public:
  File() = default;
  File(FileSystem* owner, intptr_t handle) : fs_(owner), handle_(handle) {}
  File(File&& other) noexcept : fs_(other.fs_), handle_(other.handle_) { other.fs_ = nullptr; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  bool is_open() const { return fs_ != nullptr; }
  /// The system's own handle, for the FileSystem that opened it alone.
  intptr_t handle() const { return handle_; }
  /// Gives the handle up: the caller has closed it.
  void forget() { fs_ = nullptr; }

 private:
  FileSystem* fs_ = nullptr;
  intptr_t handle_ = -1;
};

/// Part of a file mapped into memory for reading. It holds the file as an
/// open file does, and is unmapped when it goes out of scope; a mapping
/// whose bytes were read is ended with FileSystem::unmap() instead, which
/// tells whether they were all the file's.
class Mapping {
 public:
  Mapping() = default;
  Mapping(FileSystem* owner, Bytes bytes, void* base, size_t length)
      : fs_(owner), bytes_(bytes), base_(base), length_(length) {}
  Mapping(Mapping&& other) noexcept
      : fs_(other.fs_), bytes_(other.bytes_), base_(other.base_), length_(other.length_) {
    other.fs_ = nullptr;
  }
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  bool is_mapped() const { return fs_ != nullptr; }
  /// The part of the file asked for.
  Bytes bytes() const { return bytes_; }
  /// The system's own view of it, for the FileSystem that mapped it alone.
  void* base() const { return base_; }
  size_t length() const { return length_; }
  /// Gives the mapping up: the caller has ended it.
  void forget() { fs_ = nullptr; }

 private:
  FileSystem* fs_ = nullptr;
  Bytes bytes_;
  void* base_ = nullptr;
  size_t length_ = 0;
};

/// The directory's lock, as the system answers a try for it.
enum class LockOutcome {
  HELD,  // this run holds it until it ends
  NONE,  // the file system has no such lock: the run goes on without it
  BUSY,  // another run holds it
};

/// Every file-system call of a run, one system call (or one short series of
/// them) each. Every name is in the current directory.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Every name the directory holds, in the directory's order; fails where
  /// it cannot be read to its end.
  virtual Error list(std::vector<std::string>* names) = 0;
  /// What |name| is, without following a symbolic link.
  virtual Error info(const std::string& name, FileInfo* info) = 0;
  virtual Error info(const File& file, FileInfo* info) = 0;
  /// Opens |name| for reading (and writing, where |write|), never through
  /// a symbolic link and never waiting on a FIFO.
  virtual Error open(const std::string& name, bool write, File* file) = 0;
  /// A new file of that name, open for writing, readable by its owner alone;
  /// fails if the name is taken. Where the runner is root, the file belongs
  /// to |owner| from the moment it exists, so that a stop at any later call
  /// leaves nothing the mailbag's owner cannot finish or remove; where they
  /// may not make files in the directory, it is made as root, and the
  /// caller gives it to them at once.
  virtual Error create(const std::string& name, const Owner& owner, File* file) = 0;
  /// Reads up to |size| bytes at |offset| into |data|; 0 in |*got| at the
  /// end of the file.
  virtual Error read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                        size_t* got) = 0;
  /// Maps the |size| bytes of |file| from |offset| on, all within the file,
  /// for reading; fails where the system maps no such file, which is then
  /// read instead.
  virtual Error map(const File& file, uint64_t offset, size_t size, Mapping* mapping) = 0;
  /// Ends |mapping|. EIO where the file lost bytes while they were mapped,
  /// cut short by another program or unreadable: those read as 0.
  virtual Error unmap(Mapping* mapping) = 0;
  /// Writes all of |data| behind what was written before; a disk that takes
  /// no more fails with ENOSPC.
  virtual Error write(const File& file, Bytes data) = 0;
  virtual Error set_owner(const File& file, const Owner& owner) = 0;
  virtual Error set_mode(const File& file, uint32_t mode) = 0;
  /// Gives |file| the extended attributes of the file named |from|, its
  /// access control lists among them, leaving off those the system keeps
  /// from the runner.
  virtual Error copy_attributes(const std::string& from, const File& file) = 0;
  /// Puts what was written to |file| on disk.
  virtual Error sync(const File& file) = 0;
  virtual Error close(File* file) = 0;
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  /// Puts the directory's names on disk.
  virtual Error sync_directory() = 0;
  virtual Error remove(const std::string& name) = 0;
  /// Whether the directory is append-only or immutable: it then gives up no
  /// name (or takes none), and a commit in it could be neither finished nor
  /// undone.
  virtual bool directory_refuses_changes() = 0;
  /// Whether |file| is append-only or immutable: no new file can take its
  /// name.
  virtual bool refuses_changes(const File& file) = 0;
  /// Tries once for the lock on the directory, which the run then holds
  /// until it ends.
  virtual LockOutcome try_lock_directory() = 0;
};

inline File::~File() {
  if (fs_) fs_->close(this);
}

inline File& File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  if (fs_) fs_->close(this);
  fs_ = other.fs_;
  handle_ = other.handle_;
  other.fs_ = nullptr;
  return *this;
}

inline Mapping::~Mapping() {
  if (fs_) fs_->unmap(this);
}

inline Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this == &other) return *this;
  if (fs_) fs_->unmap(this);
  fs_ = other.fs_;
  bytes_ = other.bytes_;
  base_ = other.base_;
  length_ = other.length_;
  other.fs_ = nullptr;
  return *this;
}

/// Where a console text goes.
enum class Stream { STANDARD_OUTPUT, STANDARD_ERROR };

/// The rest of what a run asks of the system it runs on.
class Platform {
 public:
  virtual ~Platform() = default;
  /// Holds every signal or console event that would end or stop the run,
  /// until release_signals(); holding them twice holds them once.
  virtual void hold_signals() = 0;
  /// Lets the held signals act, as they stood before hold_signals().
  virtual void release_signals() = 0;
  /// A clock that only goes forward, in nanoseconds.
  virtual int64_t monotonic_ns() = 0;
  /// Sleeps for |ns| nanoseconds, or less where a signal comes.
  virtual void pause(int64_t ns) = 0;
  /// 48 random bits, for a run's id.
  virtual uint64_t random_bits() = 0;
  /// What the record store may still have, in bytes, no more than the most
  /// the store may ever have: as it was when an allocation first failed,
  /// else now.
  virtual uint64_t available_memory() = 0;
  /// Whether standard output is a terminal.
  virtual bool console_is_terminal() = 0;
  /// Writes all of |text| to |stream|; false where it cannot be written,
  /// which changes nothing of the run.
  virtual bool write_console(Stream stream, const char* text, size_t size) = 0;
};

#endif  // JOV_SORT_SYSTEM_H_
