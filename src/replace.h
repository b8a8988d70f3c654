// Replacing both mailbag files so that, whatever happens, the directory holds
// either the old pair or the new pair.
#ifndef JOV_SORT_REPLACE_H_
#define JOV_SORT_REPLACE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "mailbag.h"

/// The file operations of a replacement, one system call (or one short
/// series of them) each, so that a test can make any one of them fail.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// An unnamed file in the current directory, open for writing.
  virtual int create_unnamed(mode_t mode);
  /// A new file of that name, open for writing; fails if it exists.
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
  /// control lists among them.
  virtual int copy_attributes(const char* from, int fd);
  virtual int sync(int fd);
  virtual int close(int fd);
  /// Swaps the two names' files at once.
  virtual int exchange(const char* a, const char* b);
  virtual int rename(const char* from, const char* to);
  virtual int sync_directory();
  virtual int remove(const char* name);
};

/// What the new summary file holds: the first |preamble| bytes of the old
/// one, read from |old_fd|, then |list|.
struct NewSummary {
  int old_fd;
  uint64_t preamble;
  Bytes list;
};

struct ReplaceError {
  std::string file;  // the mailbag file concerned
  int error = 0;     // the system's reason, an errno value; 0 when the file changed
  std::string kept;  // where an undo failed: the name that holds the old file
};

/// Writes the new summary file and the new index file beside the old ones,
/// then swaps both in, unless either old file changed since it was opened.
/// On failure both files are as they were and no temporary file is left,
/// except where an undo failed too: the old file is then kept as
/// |error->kept|.
bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const NewSummary& summary, Bytes index,
                     ReplaceError* error);

/// The reason of a failed replacement, in words.
std::string describe(const ReplaceError& error);

#endif  // JOV_SORT_REPLACE_H_
