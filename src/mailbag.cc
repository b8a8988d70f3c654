#include "mailbag.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bytes.h"
#include "hash.h"
#include "names.h"

namespace {

constexpr char MARKER[] = "Messages that you selected";
constexpr size_t MARKER_SIZE = sizeof MARKER - 1;

// Of the regular files among |names| whose names match, the one named
// exactly |pattern| where |exact|, else the one whose name comes first in
// byte order (A-Z before a-z): the order in which a directory lists its
// entries differs from one file system to the next. The name is the one the
// directory holds. Symbolic links are not followed.
bool find_file(FileSystem& fs, const std::vector<std::string>& names, const std::string& pattern,
               bool wildcard, bool exact, std::string* name, uint64_t* size) {
  bool found = false, found_exact = false;
  for (const std::string& entry : names) {
    if (!name_matches(entry, pattern.c_str(), wildcard)) continue;
    bool is_exact = exact && entry == pattern;
    if (found_exact || (found && !is_exact && entry >= *name)) continue;
    FileInfo info;
    if (fs.info(entry, &info).failed() || !info.is_regular()) continue;
    *name = entry;
    *size = info.size;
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
// place of the file found, and insists that it is still a regular file.
bool open_regular(FileSystem& fs, const std::string& name, bool write, File* file,
                  FileInfo* opened) {
  File opening;
  if (fs.open(name, write, &opening).failed() || fs.info(opening, opened).failed() ||
      !opened->is_regular())
    return false;
  *file = std::move(opening);
  return true;
}

// Reads |file| from |offset| until its end, at most |limit| bytes. A read
// error counts as the end of the file.
Buffer read_file(FileSystem& fs, const File& file, size_t limit, uint64_t offset) {
  FileInfo info;
  size_t expected = fs.info(file, &info).failed() || info.size < offset
                        ? 0
                        : static_cast<size_t>(std::min<uint64_t>(info.size - offset, limit));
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
    size_t got = 0;
    if (fs.read_at(file, offset + buffer.size, buffer.data.get() + buffer.size, room - buffer.size,
                   &got)
            .failed() ||
        got == 0)
      break;
    buffer.size += got;
  }
  return buffer;
}

}  // namespace

bool locate_mailbag(FileSystem& fs, const std::vector<std::string>& names, std::string* index_name,
                    uint64_t* index_size) {
  return find_file(fs, names, INDEX_PATTERN, true, false, index_name, index_size);
}

bool locate_summary(FileSystem& fs, const std::vector<std::string>& names,
                    const std::string& index_name, std::string* summary_name) {
  std::string name = summary_name_for(index_name);
  *summary_name = name;
  // Otherwise any case will do. The letter stands for itself: a "?" in the
  // index file's name must not pair it with any summary file. The name is
  // taken from the directory even where the one asked for is found, since a
  // file system that ignores case (FAT, exFAT) finds it in any case, and
  // the new file must take the name the old one had.
  uint64_t size = 0;
  return find_file(fs, names, name, false, true, summary_name, &size);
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

bool open_index(FileSystem& fs, const std::string& name, File* file, FileInfo* opened) {
  return open_regular(fs, name, false, file, opened);
}

bool open_summary(FileSystem& fs, const std::string& name, File* file, FileInfo* opened) {
  // A summary file that nobody may write is never changed, even by a user
  // whom the system would let write it.
  return open_regular(fs, name, true, file, opened) && opened->writable;
}

void take_bytes(FileSystem& fs, const File& file, uint64_t offset, size_t limit, FileBytes* bytes) {
  // Mapped, the file's pages are used where they stand in memory; read,
  // they are copied into fresh memory first, which here costs a run about a
  // tenth of its time.
  FileInfo info;
  if (!fs.info(file, &info).failed() && info.size > offset) {
    size_t size = static_cast<size_t>(std::min<uint64_t>(info.size - offset, limit));
    if (!fs.map(file, offset, size, &bytes->mapping).failed()) return;
  }
  bytes->buffer = read_file(fs, file, limit, offset);
}

Error release_bytes(FileSystem& fs, FileBytes* bytes) {
  bytes->buffer = Buffer{};
  return fs.unmap(&bytes->mapping);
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
  if (drained_) return;
  // The bytes before |begin_| have been taken since the last fill: they go
  // to the hash before the block's rest moves over them.
  if (hash_) hash_->add(Bytes(storage_.get(), begin_));
  size_t left = end_ - begin_;
  memmove(storage_.get(), storage_.get() + begin_, left);
  begin_ = 0;
  end_ = left;
  while (end_ < LINE_BUFFER_SIZE - 1 && !drained_) {
    size_t got = 0;
    size_t want = std::min(BLOCK - end_, next_read_);
    next_read_ = std::min(2 * next_read_, BLOCK);
    if (fs_.read_at(file_, read_to_, storage_.get() + end_, want, &got).failed() || got == 0) {
      drained_ = true;
    } else {
      end_ += got;
      read_to_ += got;
    }
  }
}
