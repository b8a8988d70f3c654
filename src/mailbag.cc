#include "mailbag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "bytes.h"
#include "hash.h"

namespace {

constexpr char INDEX_PATTERN[] = "MAIL?IDX.JOV";
constexpr char SUMMARY_FORMAT[] = "SUMMARY%c.JOV";
constexpr char SUMMARY_FORMAT_SMALL[] = "summary%c.jov";
constexpr char MARKER[] = "Messages that you selected";
constexpr size_t MARKER_SIZE = sizeof MARKER - 1;
constexpr size_t NAME_SIZE = 12;

// Of the regular files among |names| whose names match, the one named
// exactly |pattern| where |exact|, else the one whose name comes first in
// byte order (A-Z before a-z): the order in which a directory lists its
// entries differs from one file system to the next. The name is the one the
// directory holds. Symbolic links are not followed.
bool find_file(const std::vector<std::string>& names, const char* pattern, bool wildcard,
               bool exact, std::string* name, uint64_t* size) {
  bool found = false, found_exact = false;
  for (const std::string& entry : names) {
    if (!name_matches(entry.c_str(), pattern, wildcard)) continue;
    bool is_exact = exact && entry == pattern;
    if (found_exact || (found && !is_exact && entry >= *name)) continue;
    struct stat st {};
    if (lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    *name = entry;
    *size = static_cast<uint64_t>(st.st_size);
    found = true;
    found_exact = is_exact;
  }
  return found;
}

bool is_marker(Bytes line) {
  if (line.size() < MARKER_SIZE) return false;
  for (size_t i = 0; i < MARKER_SIZE; i++)
    if (fold(line[i]) != fold(static_cast<unsigned char>(MARKER[i]))) return false;
  return true;
}

// Opens |name| without following a symbolic link that may have taken the
// place of the file found, and insists that it is still a regular file. A
// FIFO put in its place must not block the open.
int open_regular(const std::string& name, int flags, struct stat* st) {
  int fd = open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool name_matches(const char* name, const char* pattern, bool wildcard) {
  if (strlen(name) != NAME_SIZE) return false;
  for (size_t i = 0; i < NAME_SIZE; i++) {
    auto n = static_cast<unsigned char>(name[i]);
    auto p = static_cast<unsigned char>(pattern[i]);
    if (wildcard && p == '?') continue;
    if (fold(n) != fold(p)) return false;
  }
  return true;
}

bool locate_mailbag(const std::vector<std::string>& names, std::string* index_name,
                    uint64_t* index_size) {
  return find_file(names, INDEX_PATTERN, true, false, index_name, index_size);
}

bool locate_summary(const std::vector<std::string>& names, const std::string& index_name,
                    std::string* summary_name) {
  // The summary file is named in the case of the index file's name, so that
  // two packets whose names differ only in case are never paired across.
  bool small = index_name.compare(0, 4, "mail") == 0;
  char name[NAME_SIZE + 2];
  snprintf(name, sizeof name, small ? SUMMARY_FORMAT_SMALL : SUMMARY_FORMAT,
           index_name[MAILBAG_LETTER_POSITION]);
  *summary_name = name;
  // Otherwise any case will do. The letter stands for itself: a "?" in the
  // index file's name must not pair it with any summary file. The name is
  // taken from the directory even where the one asked for is found, since a
  // file system that ignores case (FAT, exFAT) finds it in any case, and
  // the new file must take the name the old one had.
  uint64_t size = 0;
  return find_file(names, name, false, true, summary_name, &size);
}

uint64_t find_list_start(LineReader* reader) {
  // Doors write preamble lines of any length, the marker line and the line
  // after it among them: each is taken whole, so that the marker counts only
  // where a line begins and the list starts on a line of its own.
  Bytes line;
  while (reader->read_whole_line(&line)) {
    // A line that ran into the end of the file is not tested: a marker line
    // without a line end at the very end of the file does not count.
    if (reader->at_end()) break;
    if (is_marker(line)) {
      reader->read_whole_line(&line);  // the line after the marker line
      break;
    }
  }
  return reader->position();
}

int open_index(const std::string& name, struct stat* opened) {
  return open_regular(name, O_RDONLY, opened);
}

int open_summary(const std::string& name, struct stat* opened) {
  int fd = open_regular(name, O_RDWR, opened);
  // A summary file that nobody may write is never changed, even by a user
  // whom the system would let write it.
  if (fd >= 0 && (opened->st_mode & 0222) == 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Buffer read_file(int fd, size_t limit) {
  struct stat st {};
  size_t expected = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // One byte more than the file holds, so that the read which finds the end
  // of the file needs no larger buffer.
  size_t room = std::min(limit, std::max<size_t>(expected + 1, 4096));
  Buffer buffer{std::make_unique_for_overwrite<unsigned char[]>(room), 0};
  while (buffer.size < limit) {
    if (buffer.size == room) {
      room = std::min(limit, 2 * room);
      auto larger = std::make_unique_for_overwrite<unsigned char[]>(room);
      memcpy(larger.get(), buffer.data.get(), buffer.size);
      buffer.data = std::move(larger);
    }
    ssize_t got = ::read(fd, buffer.data.get() + buffer.size, room - buffer.size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.size += static_cast<size_t>(got);
  }
  return buffer;
}

bool LineReader::read_whole_line(Bytes* start) {
  Bytes first;
  if (!read(&first)) return false;
  // Reading the rest moves the block's bytes: the start is kept apart.
  memcpy(start_, first.data(), first.size());
  *start = Bytes(start_, first.size());
  if (at_end_ || first.back() == '\n') return true;
  for (;;) {
    if (begin_ == end_) fill();
    if (begin_ == end_) {
      at_end_ = true;
      return true;
    }
    Bytes rest;
    if (take(end_ - begin_, &rest)) return true;
  }
}

void LineReader::hash_taken() {
  if (hash_) hash_->add(Bytes(data_, begin_));
  hash_ = nullptr;
}

void LineReader::fill() {
  if (fd_ < 0 || drained_) return;
  // The bytes before |begin_| have been taken since the last fill: they go
  // to the hash before the block's rest moves over them.
  if (hash_) hash_->add(Bytes(storage_.get(), begin_));
  size_t left = end_ - begin_;
  memmove(storage_.get(), storage_.get() + begin_, left);
  begin_ = 0;
  end_ = left;
  while (end_ < LINE_BUFFER_SIZE - 1 && !drained_) {
    ssize_t got = ::read(fd_, storage_.get() + end_, BLOCK - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      drained_ = true;
    else
      end_ += static_cast<size_t>(got);
  }
}
