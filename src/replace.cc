#include "replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

namespace {

constexpr int NAME_TRIES = 100;
constexpr mode_t PRIVATE_MODE = 0600;
constexpr size_t COPY_BLOCK = 65536;
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// A new mailbag file on its way in, and the names that hold the old one.
struct NewFile {
  NewFile(const std::string& name, const struct stat& opened) : target(name), old(opened) {}
  const std::string& target;
  const struct stat& old;
  int fd = -1;
  std::string temp;            // the new file's name, once it has one
  bool temp_is_old = false;    // after an exchange, |temp| names the old file
  std::string backup;          // a second name of the old file, while renames replace it
  bool backup_is_old = false;  // |target| no longer names the old file: only |backup| does
};

// A temporary name begins with a dot and is longer than 12 characters, so no
// search for a mailbag file ever finds one. Its random part keeps a name
// planted beside the mailbag from being taken for it.
std::string temp_name(const std::string& target) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random =
        (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^ ++counter) *
        0x9E3779B97F4A7C15ULL;
  }
  char suffix[16];
  snprintf(suffix, sizeof suffix, ".%012llx",
           static_cast<unsigned long long>(random & 0xFFFFFFFFFFFFULL));
  return "." + target + suffix;
}

// Runs |attempt| with fresh temporary names until one is not taken.
template <typename Attempt>
int with_temp_name(const std::string& target, std::string* name, Attempt attempt) {
  for (int i = 0; i < NAME_TRIES; i++) {
    std::string candidate = temp_name(target);
    int result = attempt(candidate.c_str());
    if (result >= 0) *name = candidate;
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

// Copies the first |size| bytes of |from| a block at a time, so that no
// preamble, however long, has to fit in memory. A file that got shorter
// meanwhile gives fewer: the check before the swap refuses it.
bool copy_start(FileOps& ops, int from, uint64_t size, int to) {
  auto block = std::make_unique_for_overwrite<unsigned char[]>(COPY_BLOCK);
  for (uint64_t done = 0; done < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK, size - done));
    ssize_t got = ops.read_at(from, block.get(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!write_all(ops, to, Bytes(block.get(), static_cast<size_t>(got)))) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// A new file owned by anyone else than the old one could lock its owner or
// group out of the mailbag, so a run that cannot give it theirs fails.
bool give_owner(FileOps& ops, int fd, const struct stat& old) {
  if (ops.set_owner(fd, old.st_uid, old.st_gid) == 0) return true;
  int reason = errno;
  struct stat now {};
  if (fstat(fd, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid) return true;
  errno = reason;
  return false;
}

// The new file is made unnamed where the file system allows it, so that a
// run stopped before it is complete leaves nothing behind; it gets a name
// only once it is whole and on disk. It holds |copied| bytes of |from|, then
// |contents|.
bool make_file(FileOps& ops, NewFile* file, int from, uint64_t copied, Bytes contents) {
  int fd = ops.create_unnamed(PRIVATE_MODE);
  bool unnamed = fd >= 0;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    fd = with_temp_name(file->target, &file->temp,
                        [&](const char* name) { return ops.create(name, PRIVATE_MODE); });
  if (fd < 0) return false;
  file->fd = fd;
  if (!copy_start(ops, from, copied, fd) || !write_all(ops, fd, contents)) return false;
  // The owner first: changing it may clear the set-id bits. The mode last:
  // an access control list sets the mode bits too.
  if (!give_owner(ops, fd, file->old) || ops.copy_attributes(file->target.c_str(), fd) != 0 ||
      ops.set_mode(fd, file->old.st_mode & 07777) != 0 || ops.sync(fd) != 0)
    return false;
  if (unnamed && with_temp_name(file->target, &file->temp,
                                [&](const char* name) { return ops.link(fd, name); }) < 0)
    return false;
  file->fd = -1;
  return ops.close(fd) == 0;
}

// Removes what the run made, and no name that holds an old file: those are
// kept and named in |kept|.
void discard(FileOps& ops, NewFile* file, std::string* kept) {
  if (file->fd >= 0) ops.close(file->fd);
  for (auto [name, is_old] :
       {std::pair{&file->temp, file->temp_is_old}, std::pair{&file->backup, file->backup_is_old}}) {
    if (name->empty()) continue;
    if (is_old)
      *kept += (kept->empty() ? "" : " and ") + *name;
    else
      ops.remove(name->c_str());
  }
  file->fd = -1;
  file->temp.clear();
  file->backup.clear();
}

// Records the failure and its reason, then removes every temporary file.
bool abandon(FileOps& ops, ReplaceError* error, const std::string& concerned,
             std::initializer_list<NewFile*> files) {
  error->file = concerned;
  error->error = errno;
  for (NewFile* file : files) discard(ops, file, &error->kept);
  return false;
}

// Swaps a file's old and new names back; true when the old file is in its
// place again.
bool undo_exchange(FileOps& ops, NewFile* file) {
  if (ops.exchange(file->temp.c_str(), file->target.c_str()) != 0) return false;
  file->temp_is_old = false;
  return true;
}

// Gives the old file a second name before a rename replaces it; where the
// file system has no second names, the old file moves to that name instead.
bool keep_old(FileOps& ops, NewFile* file) {
  const char* target = file->target.c_str();
  if (with_temp_name(file->target, &file->backup,
                     [&](const char* name) { return ops.link_name(target, name); }) == 0)
    return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  // An empty file takes the name first, so that the rename overwrites
  // nothing; where the rename fails, it is removed with the other files.
  int fd = with_temp_name(file->target, &file->backup,
                          [&](const char* name) { return ops.create(name, PRIVATE_MODE); });
  if (fd < 0 || ops.close(fd) != 0 || ops.rename(target, file->backup.c_str()) != 0) return false;
  file->backup_is_old = true;
  return true;
}

// Puts the old file back under its name; a rename needs no room on disk.
bool put_back(FileOps& ops, NewFile* file) {
  if (ops.rename(file->backup.c_str(), file->target.c_str()) != 0) return false;
  file->backup.clear();
  file->backup_is_old = false;
  return true;
}

// After a failed rename: every old file whose name now holds the new file,
// or nothing, is put back, the last first, and no further than the first
// that fails, so that the names hold one whole pair.
bool undo_renames(FileOps& ops, ReplaceError* error, const std::string& concerned, NewFile* summary,
                  NewFile* index) {
  int reason = errno;
  if (!index->backup_is_old || put_back(ops, index))
    if (summary->backup_is_old) put_back(ops, summary);
  errno = reason;
  return abandon(ops, error, concerned, {summary, index});
}

// For file systems that cannot exchange two names: the moment between the
// two renames cannot be covered, and a failure after the first one puts the
// old file back from its second name.
bool swap_by_renames(FileOps& ops, NewFile* summary, NewFile* index, ReplaceError* error) {
  for (NewFile* file : {summary, index})
    if (!keep_old(ops, file)) return undo_renames(ops, error, file->target, summary, index);
  for (NewFile* file : {summary, index}) {
    if (ops.rename(file->temp.c_str(), file->target.c_str()) != 0)
      return undo_renames(ops, error, file->target, summary, index);
    file->temp.clear();
    file->backup_is_old = true;
  }
  if (ops.sync_directory() != 0) return undo_renames(ops, error, summary->target, summary, index);
  summary->backup_is_old = index->backup_is_old = false;
  discard(ops, summary, &error->kept);
  discard(ops, index, &error->kept);
  return true;
}

// Each exchange leaves the old file under the temporary name, so until the
// directory is on disk every step can be taken back.
bool swap(FileOps& ops, NewFile* summary, NewFile* index, ReplaceError* error) {
  if (ops.exchange(summary->temp.c_str(), summary->target.c_str()) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return swap_by_renames(ops, summary, index, error);
    return abandon(ops, error, summary->target, {summary, index});
  }
  summary->temp_is_old = true;
  if (ops.exchange(index->temp.c_str(), index->target.c_str()) != 0) {
    int reason = errno;
    undo_exchange(ops, summary);
    errno = reason;
    return abandon(ops, error, index->target, {summary, index});
  }
  index->temp_is_old = true;
  if (ops.sync_directory() != 0) {
    int reason = errno;
    // Backwards; where the summary file cannot go back, the index file goes
    // in again, so that the names hold one whole pair.
    if (undo_exchange(ops, index) && !undo_exchange(ops, summary) &&
        ops.exchange(index->temp.c_str(), index->target.c_str()) == 0)
      index->temp_is_old = true;
    errno = reason;
    return abandon(ops, error, summary->target, {summary, index});
  }
  summary->temp_is_old = index->temp_is_old = false;
  discard(ops, summary, &error->kept);
  discard(ops, index, &error->kept);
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

int FileOps::link_name(const char* from, const char* to) {
  return ::link(from, to);
}

ssize_t FileOps::read_at(int fd, void* data, size_t size, off_t offset) {
  return pread(fd, data, size, offset);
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

int FileOps::copy_attributes(const char* from, int fd) {
  ssize_t size = llistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  std::string names(static_cast<size_t>(size), '\0');
  size = llistxattr(from, names.data(), names.size());
  if (size < 0) return -1;
  names.resize(static_cast<size_t>(size));
  bool access_acl = false;
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    access_acl = access_acl || strcmp(name, ACCESS_ACL) == 0;
    ssize_t value_size = lgetxattr(from, name, nullptr, 0);
    if (value_size < 0) return -1;
    std::string value(static_cast<size_t>(value_size), '\0');
    value_size = lgetxattr(from, name, value.data(), value.size());
    if (value_size < 0 ||
        fsetxattr(fd, name, value.data(), static_cast<size_t>(value_size), 0) != 0)
      return -1;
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

bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const NewSummary& summary, Bytes index,
                     ReplaceError* error) {
  NewFile new_summary(mailbag.summary_name, mailbag.summary_opened);
  NewFile new_index(mailbag.index_name, mailbag.index_opened);
  // A file that nobody may write is never replaced, even by a user whom the
  // system would let replace it.
  for (NewFile* file : {&new_summary, &new_index}) {
    if ((file->old.st_mode & 0222) == 0) {
      errno = EACCES;
      return abandon(ops, error, file->target, {});
    }
  }
  if (!make_file(ops, &new_summary, summary.old_fd, summary.preamble, summary.list))
    return abandon(ops, error, new_summary.target, {&new_summary});
  if (!make_file(ops, &new_index, -1, 0, index))
    return abandon(ops, error, new_index.target, {&new_summary, &new_index});
  // Whatever another program did to either file while the run went on would
  // be lost with it.
  bool index_as_found = static_cast<uint64_t>(mailbag.index_opened.st_size) == mailbag.index_size;
  for (NewFile* file : {&new_summary, &new_index}) {
    if (!unchanged(file->target, file->old) || (file == &new_index && !index_as_found)) {
      errno = 0;
      return abandon(ops, error, file->target, {&new_summary, &new_index});
    }
  }
  return swap(ops, &new_summary, &new_index, error);
}

std::string describe(const ReplaceError& error) {
  std::string reason = error.error == 0 ? "it changed during the run" : strerror(error.error);
  if (!error.kept.empty()) reason += "; the old file is kept as " + error.kept;
  return reason;
}
