#include "replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int NAME_TRIES = 100;
constexpr mode_t PRIVATE_MODE = 0600;

// A new mailbag file on its way in.
struct NewFile {
  explicit NewFile(const std::string& name, const struct stat& before = {})
      : target(name), old(before) {}
  const std::string& target;
  struct stat old;
  int fd = -1;
  std::string temp;  // its name, once it has one; after the swap, the old file's
};

// A temporary name begins with a dot and is longer than 12 characters, so no
// search for a mailbag file ever finds one.
std::string temp_name(const std::string& target) {
  static uint64_t counter = 0;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                 (++counter * 0x9E3779B97F4A7C15ULL);
  char suffix[16];
  snprintf(suffix, sizeof suffix, ".%06llx", static_cast<unsigned long long>(mix >> 40));
  return "." + target + suffix;
}

// Runs |attempt| with fresh temporary names until one is not taken.
template <typename Attempt>
int with_temp_name(NewFile* file, Attempt attempt) {
  for (int i = 0; i < NAME_TRIES; i++) {
    std::string name = temp_name(file->target);
    int result = attempt(name.c_str());
    if (result >= 0) file->temp = name;
    if (result >= 0 || errno != EEXIST) return result;
  }
  return -1;
}

bool write_all(FileOps& ops, int fd, Bytes data) {
  while (!data.empty()) {
    ssize_t written = ops.write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data = data.subspan(static_cast<size_t>(written));
  }
  return true;
}

// The new file is made unnamed where the file system allows it, so that a
// run stopped before it is complete leaves nothing behind; it gets a name
// only once it is whole and on disk.
bool make_file(FileOps& ops, NewFile* file, const std::vector<Bytes>& contents) {
  int fd = ops.create_unnamed(PRIVATE_MODE);
  bool unnamed = fd >= 0;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    fd = with_temp_name(file, [&](const char* name) { return ops.create(name, PRIVATE_MODE); });
  if (fd < 0) return false;
  file->fd = fd;
  for (Bytes part : contents)
    if (!write_all(ops, fd, part)) return false;
  // The owner first: changing it may clear the set-id bits.
  ops.set_owner(fd, file->old.st_uid, file->old.st_gid);  // where the system allows it
  if (ops.set_mode(fd, file->old.st_mode & 07777) != 0 || ops.sync(fd) != 0) return false;
  if (unnamed && with_temp_name(file, [&](const char* name) { return ops.link(fd, name); }) < 0)
    return false;
  file->fd = -1;
  return ops.close(fd) == 0;
}

void discard(FileOps& ops, NewFile* file) {
  if (file->fd >= 0) ops.close(file->fd);
  if (!file->temp.empty()) ops.remove(file->temp.c_str());
  file->fd = -1;
  file->temp.clear();
}

// Records the failure and its reason, then removes every temporary file.
bool abandon(FileOps& ops, ReplaceError* error, const std::string& concerned,
             std::initializer_list<NewFile*> files) {
  error->file = concerned;
  error->error = errno;
  for (NewFile* file : files) discard(ops, file);
  return false;
}

// Writes a mailbag file back as it was read, for where a plain rename has
// already put the new file in its place.
void put_back(FileOps& ops, const NewFile& replaced, Bytes old) {
  NewFile file(replaced.target, replaced.old);
  if (!make_file(ops, &file, {old}) || ops.rename(file.temp.c_str(), file.target.c_str()) != 0)
    discard(ops, &file);
}

// For file systems that cannot exchange two names: the moment between the
// two renames cannot be covered, and a failure after the first one puts the
// old file back from memory.
bool swap_by_renames(FileOps& ops, const Mailbag& mailbag, NewFile* summary, NewFile* index,
                     ReplaceError* error) {
  if (ops.rename(summary->temp.c_str(), summary->target.c_str()) != 0)
    return abandon(ops, error, summary->target, {summary, index});
  summary->temp.clear();
  if (ops.rename(index->temp.c_str(), index->target.c_str()) != 0) {
    int reason = errno;
    put_back(ops, *summary, mailbag.summary.bytes());
    errno = reason;
    return abandon(ops, error, index->target, {index});
  }
  index->temp.clear();
  if (ops.sync_directory() != 0) {
    int reason = errno;
    put_back(ops, *summary, mailbag.summary.bytes());
    put_back(ops, *index, mailbag.index.bytes());
    errno = reason;
    return abandon(ops, error, summary->target, {});
  }
  return true;
}

// Each exchange leaves the old file under the temporary name, so until the
// directory is on disk every step can be taken back.
bool swap(FileOps& ops, const Mailbag& mailbag, NewFile* summary, NewFile* index,
          ReplaceError* error) {
  if (ops.exchange(summary->temp.c_str(), summary->target.c_str()) != 0) {
    if (errno == EINVAL || errno == ENOSYS)
      return swap_by_renames(ops, mailbag, summary, index, error);
    return abandon(ops, error, summary->target, {summary, index});
  }
  if (ops.exchange(index->temp.c_str(), index->target.c_str()) != 0) {
    int reason = errno;
    ops.exchange(summary->temp.c_str(), summary->target.c_str());
    errno = reason;
    return abandon(ops, error, index->target, {summary, index});
  }
  if (ops.sync_directory() != 0) {
    int reason = errno;
    ops.exchange(index->temp.c_str(), index->target.c_str());
    ops.exchange(summary->temp.c_str(), summary->target.c_str());
    errno = reason;
    return abandon(ops, error, summary->target, {summary, index});
  }
  discard(ops, summary);
  discard(ops, index);
  return true;
}

}  // namespace

int FileOps::create_unnamed(mode_t mode) {
  return open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int FileOps::create(const char* name, mode_t mode) {
  return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int FileOps::link(int fd, const char* name) {
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

ssize_t FileOps::write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}
int FileOps::set_mode(int fd, mode_t mode) {
  return fchmod(fd, mode);
}
int FileOps::set_owner(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group);
}
int FileOps::sync(int fd) {
  return fsync(fd);
}
int FileOps::close(int fd) {
  return ::close(fd);
}

int FileOps::exchange(const char* a, const char* b) {
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int FileOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}

int FileOps::sync_directory() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = fsync(fd);
  int reason = errno;
  ::close(fd);
  errno = reason;
  return result;
}

int FileOps::remove(const char* name) {
  return unlink(name);
}

bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const std::vector<Bytes>& summary,
                     Bytes index, ReplaceError* error) {
  NewFile new_summary(mailbag.summary_name);
  NewFile new_index(mailbag.index_name);
  // Both files must be replaceable before anything is written. A file that
  // nobody may write is never replaced, even by a user whom the system would
  // let replace it.
  for (NewFile* file : {&new_summary, &new_index}) {
    if (lstat(file->target.c_str(), &file->old) != 0) return abandon(ops, error, file->target, {});
    if (!S_ISREG(file->old.st_mode) || (file->old.st_mode & 0222) == 0) {
      errno = EACCES;
      return abandon(ops, error, file->target, {});
    }
  }
  if (!make_file(ops, &new_summary, summary))
    return abandon(ops, error, new_summary.target, {&new_summary});
  if (!make_file(ops, &new_index, {index}))
    return abandon(ops, error, new_index.target, {&new_summary, &new_index});
  return swap(ops, mailbag, &new_summary, &new_index, error);
}
