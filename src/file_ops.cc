#include "file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";

}  // namespace

bool FileOps::list(std::vector<std::string>* names) {
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return false;
  // readdir returns null both at the end and on an error; only errno, cleared first, tells them
  // apart.
  errno = 0;
  while (dirent* entry = readdir(dir.get())) names->emplace_back(entry->d_name);
  return errno == 0;
}

int FileOps::stat(const char* name, struct stat* st) {
  return lstat(name, st);
}

int FileOps::open_read(const char* name) {
  return open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int FileOps::create(const char* name, mode_t mode, uid_t owner, gid_t group) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (geteuid() != 0 || (owner == 0 && group == 0)) return open(name, FLAGS, mode);
  // The file system ids alone change, for this one call: the run keeps
  // root's rights for the owner, attribute and mode steps that follow.
  auto uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  auto gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
  setfsgid(group);
  setfsuid(owner);
  bool as_owner = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == owner &&
                  static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == group;
  int fd = as_owner ? open(name, FLAGS, mode) : -1;
  int reason = errno;
  setfsuid(uid);
  setfsgid(gid);
  if (fd >= 0 || (as_owner && reason != EACCES && reason != EPERM)) {
    errno = reason;
    return fd;
  }
  return open(name, FLAGS, mode);
}

ssize_t FileOps::read_at(int fd, void* data, size_t size, off_t offset) {
  return pread(fd, data, size, offset);
}

// May take fewer bytes than |size|: the caller goes on from the count returned.
ssize_t FileOps::write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}

int FileOps::fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}

int FileOps::set_mode(int fd, mode_t mode) {
  return fchmod(fd, mode);
}

// A change of owner can clear the set-user-ID and set-group-ID bits, so a mode with them must be
// set afterwards.
int FileOps::set_owner(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group);
}

int FileOps::copy_attributes(const char* from, int fd) {
  ssize_t size = llistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  std::string names(static_cast<size_t>(size), '\0');
  // The first call only measured the list; one that has grown since fails here with ERANGE.
  size = llistxattr(from, names.data(), names.size());
  if (size < 0) return -1;
  names.resize(static_cast<size_t>(size));
  bool access_acl = false;
  // Names lie end to end, each closed by a NUL: in "user.a", "user.b" the second starts at 6 + 1 =
  // 7.
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    access_acl = access_acl || strcmp(name, ACCESS_ACL) == 0;
    // The user's own attributes and the access control lists travel, or the
    // run fails; others that the system keeps from the runner (security.*,
    // trusted.*) are left off, as cp -a leaves them.
    bool must_travel =
        strncmp(name, "user.", 5) == 0 || strncmp(name, "system.posix_acl_", 17) == 0;
    ssize_t value_size = lgetxattr(from, name, nullptr, 0);
    std::string value(value_size > 0 ? static_cast<size_t>(value_size) : 0, '\0');
    if (value_size >= 0) value_size = lgetxattr(from, name, value.data(), value.size());
    if (value_size >= 0 &&
        fsetxattr(fd, name, value.data(), static_cast<size_t>(value_size), 0) == 0)
      continue;
    // errno is from whichever call failed, the read or the set; a value that grew between its two
    // reads gives ERANGE, which fails the copy for any name.
    if (must_travel || (errno != EPERM && errno != ENOTSUP && errno != EACCES)) return -1;
  }
  // A directory's default list is inherited by every new file in it; the old
  // file may have had none.
  if (!access_acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
    return -1;
  return 0;
}

int FileOps::sync(int fd) {
  return fsync(fd);
}

int FileOps::close(int fd) {
  return ::close(fd);
}

int FileOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}

int FileOps::sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fsync(fd);
  // close may overwrite errno, so the reason fsync left is kept across it.
  int reason = errno;
  ::close(fd);
  errno = reason;
  return result;
}

int FileOps::remove(const char* name) {
  return unlink(name);
}

bool FileOps::directory_refuses_changes() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool refuses = refuses_changes(fd);
  ::close(fd);
  return refuses;
}

bool FileOps::refuses_changes(int fd) {
  int flags = 0;
  // Where the file system has no such flags the ioctl fails, which counts as no refusal.
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}
