// The seam between the commit of the mailbag files, and the recovery of a
// commit that was stopped, and the system: every look at the directory and
// every change to it, which a test can make fail, stop or lose.
#ifndef JOV_SORT_FILE_OPS_H_
#define JOV_SORT_FILE_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

/// The file operations of a commit and a recovery, one system call (or one
/// short series of them) each. Every name is in the current directory.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// Every name the directory holds, in the directory's order; false (errno set) where
  /// it cannot be read to its end.
  virtual bool list(std::vector<std::string>* names);
  /// What |name| is, without following a symbolic link.
  virtual int stat(const char* name, struct stat* st);
  /// Opens |name| for reading, never through a symbolic link and never
  /// waiting on a FIFO.
  virtual int open_read(const char* name);
  /// A new file of that name, open for writing; fails if the name is taken.
  /// Where the runner is root, the file belongs to |owner| and |group| from
  /// the moment it exists, so that a stop at any later call leaves nothing
  /// the mailbag's owner cannot finish or remove; where they may not make
  /// files in the directory, it is made as root, and the caller gives it
  /// to them at once.
  virtual int create(const char* name, mode_t mode, uid_t owner, gid_t group);
  virtual ssize_t read_at(int fd, void* data, size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fstat(int fd, struct stat* st);
  virtual int set_mode(int fd, mode_t mode);
  virtual int set_owner(int fd, uid_t owner, gid_t group);
  /// Gives |fd| the extended attributes of the file named |from|, its access
  /// control lists among them, leaving off those the system keeps from the
  /// runner outside the user namespace.
  virtual int copy_attributes(const char* from, int fd);
  virtual int sync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int sync_directory();
  virtual int remove(const char* name);
  /// Whether the directory is append-only or immutable: it then gives up no
  /// name (or takes none), and a commit in it could be neither finished nor
  /// undone.
  virtual bool directory_refuses_changes();
  /// Whether the open file |fd| is append-only or immutable: no new file
  /// can take its name.
  virtual bool refuses_changes(int fd);
};

#endif  // JOV_SORT_FILE_OPS_H_
