// Replacing both mailbag files so that, whatever happens, the directory holds
// either the old pair or the new pair.
#ifndef JOV_SORT_REPLACE_H_
#define JOV_SORT_REPLACE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "mailbag.h"

/// The file operations of a replacement, one system call each, so that a
/// test can make any one of them fail.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// An unnamed file in the current directory, open for writing.
  virtual int create_unnamed(mode_t mode);
  /// A new file of that name, open for writing; fails if it exists.
  virtual int create(const char* name, mode_t mode);
  /// Gives the unnamed file |fd| the name |name|.
  virtual int link(int fd, const char* name);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int set_mode(int fd, mode_t mode);
  virtual int set_owner(int fd, uid_t owner, gid_t group);
  virtual int sync(int fd);
  virtual int close(int fd);
  /// Swaps the two names' files at once.
  virtual int exchange(const char* a, const char* b);
  virtual int rename(const char* from, const char* to);
  virtual int sync_directory();
  virtual int remove(const char* name);
};

struct ReplaceError {
  std::string file;  // the mailbag file concerned
  int error = 0;     // the system's reason, an errno value
};

/// Writes the new summary file (the concatenation of |summary|) and the new
/// index file beside the old ones, then swaps both in. On failure both files
/// are as they were and no temporary file is left.
bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const std::vector<Bytes>& summary,
                     Bytes index, ReplaceError* error);

#endif  // JOV_SORT_REPLACE_H_
