#include "posix_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

// Files of 2 GiB and more are sized and read on 32-bit targets as well.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr char ACCESS_ACL[] = "system.posix_acl_access";
constexpr mode_t PRIVATE_MODE = 0600;

Error last_error() {
  return {errno};
}

Error result(int returned) {
  return returned == 0 ? Error{} : last_error();
}

int fd_of(const File& file) {
  return static_cast<int>(file.handle());
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::REGULAR
              : S_ISDIR(st.st_mode) ? FileInfo::DIRECTORY
                                    : FileInfo::OTHER;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  info.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  info.links = st.st_nlink;
  info.mode = st.st_mode & 07777;
  info.owner = {st.st_uid, st.st_gid};
  info.mine = st.st_uid == geteuid();
  info.writable = (st.st_mode & 0222) != 0;
  return info;
}

// The mappings a run holds (the two old files at most) and whether each
// has lost a page. Another program may cut a mapped file short, or its disk
// fail: reading the part that is gone raises SIGBUS, and the handler maps
// zeros in its place, so that the run goes on to an ordinary failure when
// the mapping ends instead of dying midway.
struct Watched {
  char* volatile base;
  volatile size_t length;
  volatile sig_atomic_t lost;
};
Watched watched[2];
struct sigaction bus_before;
size_t page_size;

void on_bus(int, siginfo_t* info, void*) {
  char* at = static_cast<char*>(info->si_addr);
  for (Watched& mapping : watched) {
    if (mapping.length == 0 || at < mapping.base ||
        static_cast<size_t>(at - mapping.base) >= mapping.length)
      continue;
    char* page = at - static_cast<size_t>(at - mapping.base) % page_size;
    if (mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED)
      break;
    mapping.lost = 1;
    return;
  }
  // Not a mapping of the run's: the fault is taken again as it would have
  // been without this handler.
  sigaction(SIGBUS, &bus_before, nullptr);
}

// Only files of the local file systems that date every change to the
// nanosecond are mapped. There a change that another program makes while
// the run holds the file shows in its times, which the commit checks, and
// the size is the file system's own. Through FUSE or a network, a server
// may give fewer bytes than the size it tells, which a mapping would take
// as zeros; FAT dates a change to two seconds, so that a line rewritten in
// place beside the run could be formatted anew from the other program's
// bytes. Such files are read into memory instead, and so are those of an
// overlay, whose lower layer may be any of these.
bool maps_safely(int fd) {
  struct statfs system {};
  if (fstatfs(fd, &system) != 0) return false;
  switch (static_cast<unsigned long>(system.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A place to watch a new mapping from; the handler is set with the first.
Watched* watch_slot() {
  if (page_size == 0) {
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &bus_before) != 0) return nullptr;
  }
  for (Watched& mapping : watched)
    if (mapping.length == 0) return &mapping;
  return nullptr;
}

bool fd_refuses_changes(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

}  // namespace

PosixFileSystem::~PosixFileSystem() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Error PosixFileSystem::list(std::vector<std::string>* names) {
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return last_error();
  errno = 0;
  while (dirent* entry = readdir(dir.get())) names->emplace_back(entry->d_name);
  return last_error();
}

Error PosixFileSystem::info(const std::string& name, FileInfo* info) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) return last_error();
  *info = info_of(st);
  return {};
}

Error PosixFileSystem::info(const File& file, FileInfo* info) {
  struct stat st {};
  if (fstat(fd_of(file), &st) != 0) return last_error();
  *info = info_of(st);
  return {};
}

Error PosixFileSystem::open(const std::string& name, bool write, File* file) {
  // A FIFO put in the file's place must not block the open; reads of a
  // regular file do not heed the flag.
  int fd = ::open(name.c_str(), (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  *file = File(this, fd);
  return {};
}

Error PosixFileSystem::create(const std::string& name, const Owner& owner, File* file) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (geteuid() != 0 || (owner.user == 0 && owner.group == 0)) {
    fd = ::open(name.c_str(), FLAGS, PRIVATE_MODE);
  } else {
    // The file system ids alone change, for this one call: the run keeps
    // root's rights for the owner, attribute and mode steps that follow.
    auto uid = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    auto gid = static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
    setfsgid(owner.group);
    setfsuid(owner.user);
    bool as_owner = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == owner.user &&
                    static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == owner.group;
    fd = as_owner ? ::open(name.c_str(), FLAGS, PRIVATE_MODE) : -1;
    int reason = errno;
    setfsuid(uid);
    setfsgid(gid);
    errno = reason;
    if (fd < 0 && (!as_owner || reason == EACCES || reason == EPERM))
      fd = ::open(name.c_str(), FLAGS, PRIVATE_MODE);
  }
  if (fd < 0) return last_error();
  *file = File(this, fd);
  return {};
}

Error PosixFileSystem::read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                               size_t* got) {
  for (;;) {
    ssize_t read = pread(fd_of(file), data, size, static_cast<off_t>(offset));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return last_error();
    *got = static_cast<size_t>(read);
    return {};
  }
}

Error PosixFileSystem::map(const File& file, uint64_t offset, size_t size, Mapping* mapping) {
  if (!maps_safely(fd_of(file))) return {ENOTSUP};
  Watched* slot = watch_slot();
  if (!slot) return {EBUSY};
  if (size == 0) return {EINVAL};
  // A mapping starts at a page; the bytes before |offset| are mapped too.
  size_t before = static_cast<size_t>(offset % page_size);
  size_t length = before + size;
  void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_of(file),
                    static_cast<off_t>(offset - before));
  if (base == MAP_FAILED) return last_error();
  // The pages are mapped all at once, which costs a run less than a fault
  // for each (0.93 of the time at 100 records, 0.99 at 14169). A page that
  // cannot be read fails here, and the file is then read; with
  // MAP_POPULATE the kernel would retry it without end. A kernel without
  // this advice (before Linux 5.14) maps each page as it is read.
  if (madvise(base, length, MADV_POPULATE_READ) != 0 && errno != EINVAL) {
    Error error = last_error();
    munmap(base, length);
    return error;
  }
  slot->lost = 0;
  slot->base = static_cast<char*>(base);
  // The whole of its last page: a read past the end of a part is the run's.
  slot->length = (length + page_size - 1) / page_size * page_size;
  *mapping = Mapping(this, Bytes(static_cast<unsigned char*>(base) + before, size), base, length);
  return {};
}

Error PosixFileSystem::unmap(Mapping* mapping) {
  if (!mapping->is_mapped()) return {};
  munmap(mapping->base(), mapping->length());
  mapping->forget();
  for (Watched& slot : watched) {
    if (slot.base != mapping->base() || slot.length == 0) continue;
    slot.length = 0;
    if (slot.lost) return {EIO};
  }
  return {};
}

Error PosixFileSystem::write(const File& file, Bytes data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd_of(file), data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) return {ENOSPC};
    if (written < 0) return last_error();
    data = data.subspan(static_cast<size_t>(written));
  }
  return {};
}

Error PosixFileSystem::set_owner(const File& file, const Owner& owner) {
  return result(fchown(fd_of(file), owner.user, owner.group));
}

Error PosixFileSystem::set_mode(const File& file, uint32_t mode) {
  return result(fchmod(fd_of(file), mode));
}

Error PosixFileSystem::copy_attributes(const std::string& from, const File& file) {
  int fd = fd_of(file);
  ssize_t size = llistxattr(from.c_str(), nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? Error{} : last_error();
  std::string names(static_cast<size_t>(size), '\0');
  size = llistxattr(from.c_str(), names.data(), names.size());
  if (size < 0) return last_error();
  names.resize(static_cast<size_t>(size));
  bool access_acl = false;
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    access_acl = access_acl || strcmp(name, ACCESS_ACL) == 0;
    // The user's own attributes and the access control lists travel, or the
    // run fails; others that the system keeps from the runner (security.*,
    // trusted.*) are left off, as cp -a leaves them.
    bool must_travel =
        strncmp(name, "user.", 5) == 0 || strncmp(name, "system.posix_acl_", 17) == 0;
    ssize_t value_size = lgetxattr(from.c_str(), name, nullptr, 0);
    std::string value(value_size > 0 ? static_cast<size_t>(value_size) : 0, '\0');
    if (value_size >= 0) value_size = lgetxattr(from.c_str(), name, value.data(), value.size());
    if (value_size >= 0 &&
        fsetxattr(fd, name, value.data(), static_cast<size_t>(value_size), 0) == 0)
      continue;
    if (must_travel || (errno != EPERM && errno != ENOTSUP && errno != EACCES)) return last_error();
  }
  // A directory's default list is inherited by every new file in it; the old
  // file may have had none.
  if (!access_acl && fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA && errno != ENOTSUP)
    return last_error();
  return {};
}

Error PosixFileSystem::sync(const File& file) {
  return result(fsync(fd_of(file)));
}

Error PosixFileSystem::close(File* file) {
  if (!file->is_open()) return {};
  int fd = fd_of(*file);
  file->forget();
  return result(::close(fd));
}

Error PosixFileSystem::rename(const std::string& from, const std::string& to) {
  return result(::rename(from.c_str(), to.c_str()));
}

Error PosixFileSystem::sync_directory() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Error error = result(fsync(fd));
  ::close(fd);
  return error;
}

Error PosixFileSystem::remove(const std::string& name) {
  return result(unlink(name.c_str()));
}

bool PosixFileSystem::directory_refuses_changes() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool refuses = fd_refuses_changes(fd);
  ::close(fd);
  return refuses;
}

bool PosixFileSystem::refuses_changes(const File& file) {
  return fd_refuses_changes(fd_of(file));
}

LockOutcome PosixFileSystem::try_lock_directory() {
  if (lock_fd_ < 0) lock_fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_fd_ < 0) return LockOutcome::NONE;
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return LockOutcome::HELD;
  if (errno == EWOULDBLOCK || errno == EINTR) return LockOutcome::BUSY;
  // Some file systems, network shares among them, have no such lock.
  ::close(lock_fd_);
  lock_fd_ = -1;
  return LockOutcome::NONE;
}

namespace {

// Every block comes from the heap, and what is freed stays there for the
// next block instead of going back to the system: the pages that held the
// old index and the sort keys hold the new list and index, and are not
// touched afresh.
void keep_freed_memory() {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
}

// A standard descriptor that is closed would be the next one a mailbag file
// is opened on, and console texts would then land in that file.
void fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Opens take the lowest free descriptor: this one. Without /dev/null, a
    // directory on which every read and write fails serves as well.
    if (::open("/dev/null", O_RDWR) != fd) ::open("/", O_RDONLY | O_DIRECTORY);
  }
}

// A console that cannot be written, and a file that would grow beyond the
// size limit, make their writes fail instead of ending the process.
void ignore_write_signals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The figure of |key| in a /proc text of "Key:   N kB" lines, in bytes. The
// key must begin its line: a key whose name ends in it is another figure.
bool proc_figure(std::string_view text, std::string_view key, uint64_t* bytes) {
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    size_t digits = line.find_first_not_of(" \t", key.size());
    if (digits == std::string_view::npos) return false;
    uint64_t kib = 0;
    if (std::from_chars(line.data() + digits, line.data() + line.size(), kib).ec != std::errc())
      return false;
    *bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;  // kB: 1024 bytes each
    return true;
  }
  return false;
}

// What |path| holds, as far as |text| takes it. Read without taking memory:
// it is asked for when there is none to be had.
std::string_view read_proc(const char* path, std::span<char> text) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t size = 0;
  ssize_t got;
  while (size < text.size() && (got = read(fd, text.data() + size, text.size() - size)) > 0)
    size += static_cast<size_t>(got);
  ::close(fd);
  return {text.data(), size};
}

uint64_t limit_of(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return NO_LIMIT;
  return limit.rlim_cur;
}

// The largest block of at most |most| bytes that the allocator hands out
// now in one request, found by asking for it: what a limit leaves of what
// the run holds is only an estimate, since the allocator asks the system
// for room of its own beside each block.
uint64_t largest_block(uint64_t most) {
  uint64_t low = 0, high = most;
  while (low < high) {
    uint64_t mid = low + (high - low + 1) / 2;
    void* block = malloc(static_cast<size_t>(mid));  // NOLINT(cppcoreguidelines-no-malloc)
    if (block) {
      // Each try starts from the heap as the failure found it: a block
      // given back to the heap would make the next try look easier.
      free(block);  // NOLINT(cppcoreguidelines-no-malloc)
      malloc_trim(0);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

// The most the record store may ever have, as prepare_process() was told.
uint64_t store_most = 0;

uint64_t memory_now() {
  char meminfo[8192], status[8192];
  uint64_t figure =
      memory_figure(read_proc("/proc/meminfo", meminfo), read_proc("/proc/self/status", status),
                    limit_of(RLIMIT_AS), limit_of(RLIMIT_DATA), store_most);
  return std::min(figure, largest_block(figure));
}

// What memory_now() said as the first allocation failed: the run ends on
// it, and by the time the failure is told, the blocks freed on the way out
// would count as available.
bool allocation_failed = false;
uint64_t memory_at_failure = 0;

void note_failed_allocation() {
  memory_at_failure = memory_now();
  allocation_failed = true;
  std::set_new_handler(nullptr);  // the allocation is tried once more, and fails
}

}  // namespace

void prepare_process(uint64_t most) {
  store_most = most;
  keep_freed_memory();
  std::set_new_handler(note_failed_allocation);
  fill_standard_descriptors();
  ignore_write_signals();
}

void PosixPlatform::hold_signals() {
  if (held_) return;
  // All but the faults a run may raise itself.
  sigset_t held;
  sigfillset(&held);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&held, fault);
  sigprocmask(SIG_BLOCK, &held, &before_);
  held_ = true;
}

void PosixPlatform::release_signals() {
  if (!held_) return;
  held_ = false;
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

int64_t PosixPlatform::monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

void PosixPlatform::pause(int64_t ns) {
  timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  nanosleep(&pause, nullptr);
}

uint64_t PosixPlatform::random_bits() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random =
        (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^ ++counter) *
        0x9E3779B97F4A7C15ULL;
  }
  return random & 0xFFFFFFFFFFFFULL;
}

uint64_t PosixPlatform::available_memory() {
  return allocation_failed ? memory_at_failure : memory_now();
}

bool PosixPlatform::console_is_terminal() {
  return isatty(STDOUT_FILENO) != 0;
}

bool PosixPlatform::write_console(Stream stream, const char* text, size_t size) {
  int fd = stream == Stream::STANDARD_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
  while (size > 0) {
    ssize_t written = ::write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The store is refused by whichever is the least: the system, a limit, or
// its own size, and the figure must be true of each. Where the system's
// memory is not known, the store's own size still bounds what it may have.
uint64_t memory_figure(std::string_view meminfo, std::string_view status, uint64_t address_limit,
                       uint64_t data_limit, uint64_t most) {
  uint64_t figure = most;
  uint64_t bytes = 0;
  if (proc_figure(meminfo, "MemAvailable:", &bytes)) figure = std::min(figure, bytes);
  for (auto [limit, held_key] : {std::pair{address_limit, "VmSize:"}, {data_limit, "VmData:"}}) {
    if (limit == NO_LIMIT) continue;
    // The limit itself stands where what the run holds is not known.
    uint64_t held = 0;
    proc_figure(status, held_key, &held);
    figure = std::min(figure, held < limit ? limit - held : 0);
  }
  return figure;
}
