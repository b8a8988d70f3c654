// The seam between the replacement of the mailbag files and the system: the
// file operations it makes, which a test can make fail or stop.
#ifndef JOV_SORT_FILE_OPS_H_
#define JOV_SORT_FILE_OPS_H_

#include <sys/stat.h>
#include <sys/types.h>

/// The file operations of a replacement and a recovery, one system call (or
/// one short series of them) each, so that a test can make any one of them
/// fail or stop there. Every name is in the current directory.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// An unnamed file, open for writing; fails with EOPNOTSUPP where such a
  /// file could not be given a name later.
  virtual int create_unnamed(mode_t mode);
  /// A new file of that name, open for writing; fails if the name is taken.
  virtual int create(const char* name, mode_t mode);
  /// Gives the unnamed file |fd| the name |name|.
  virtual int link(int fd, const char* name);
  /// A second name |to| for the file named |from|.
  virtual int link_name(const char* from, const char* to);
  virtual ssize_t read_at(int fd, void* data, size_t size, off_t offset);
  virtual ssize_t write(int fd, const void* data, size_t size);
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
};

#endif  // JOV_SORT_FILE_OPS_H_
