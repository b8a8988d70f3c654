// The mailbag files: the index file of fixed-size records and the summary
// file whose message list pairs with it line by line, their formats, and
// finding, opening and reading them.
#ifndef JOV_SORT_MAILBAG_H_
#define JOV_SORT_MAILBAG_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "buffer.h"
#include "system.h"

class ContentHash;

/// An index record's size: the index file holds one per message.
inline constexpr uint32_t INDEX_RECORD_SIZE = 12;
/// A SortRecord's size: a list line's fields and its index record, as the
/// record store holds them (record_store.h).
inline constexpr uint32_t SORT_RECORD_SIZE = 74;
/// An index file of more records than this ends the run with status 86, the
/// sorter module's own limit, before the summary file is looked for.
inline constexpr uint32_t MAX_RECORDS = 15000;
/// The record store, SORT_RECORD_SIZE bytes a record, must stay below this
/// size: the 1 MiB the module could have in one block.
inline constexpr uint32_t MAX_STORE_BYTES = 1048576;
/// The largest record count a run accepts: the most records whose store
/// stays below MAX_STORE_BYTES. More, up to MAX_RECORDS, end with status 3.
inline constexpr uint32_t MAX_STORE_RECORDS = (MAX_STORE_BYTES - 1) / SORT_RECORD_SIZE;
static_assert(MAX_STORE_RECORDS == 14169, "the figure that the README and the man page quote");
/// Room for one read of a summary file line, its terminator included.
inline constexpr size_t LINE_BUFFER_SIZE = 81;
/// Where a list line's fields begin, counting from 0: the message number at
/// 0, then the lead, the from and the subject.
inline constexpr size_t LEAD_COLUMN = 6;
inline constexpr size_t FROM_COLUMN = 23;
inline constexpr size_t SUBJECT_COLUMN = 52;
/// Where an index record holds its thread link, low byte first.
inline constexpr size_t THREAD_LINK_OFFSET = 6;

/// A mailbag's two files: their names as the directory holds them, and what
/// each was when it was opened, so that a change made beside the run is seen
/// before either file is replaced.
struct Mailbag {
  std::string index_name;
  std::string summary_name;
  uint64_t index_size = 0;  // as the directory search found it
  FileInfo index_opened;
  FileInfo summary_opened;
};

/// Reads the summary file line by line as one read of at most
/// LINE_BUFFER_SIZE - 1 characters would: up to and including the next LF.
/// It reads the open file a block at a time, so that nothing behind the
/// lines it is asked for is read.
class LineReader {
 public:
  LineReader(FileSystem& fs, const File& file)
      : fs_(fs), file_(file), storage_(std::make_unique_for_overwrite<unsigned char[]>(BLOCK)) {
    data_ = storage_.get();
  }
  /// Yields the next read, or false at the end of the file. A read error
  /// counts as the end of the file.
  bool read(Bytes* line);
  /// Yields the start of the next line as read() does, and passes over the
  /// rest of it, however long, a block at a time.
  bool read_whole_line(Bytes* start);
  /// Hashes into |hash| every byte that reads take, from the first on,
  /// until hash_taken(); set before the first read.
  void hash_into(ContentHash* hash) { hash_ = hash; }
  /// Adds the bytes taken that are not yet in the hash, and stops hashing.
  void hash_taken();
  /// True once a read has found the end of the file.
  bool at_end() const { return at_end_; }
  /// The offset of the first byte that no read has taken.
  uint64_t position() const { return position_; }
  /// The line in which the next read begins, counted from 1 at the start of
  /// the file by its LFs, as an editor numbers it.
  uint64_t line_number() const { return lines_ + 1; }

 private:
  static constexpr size_t BLOCK = 65536;
  // The first read takes a page, and each read after it twice as much, up
  // to the block: a preamble is short, the list is not read through the
  // reader, and a page of the block that no read takes is never touched.
  static constexpr size_t FIRST_READ = 4096;
  // Moves what is left to the front and reads behind it until a whole read
  // is at hand or the file has no more.
  void fill();
  // Takes the bytes at hand up to and including the next LF, at most |most|
  // of them; true when an LF ended them.
  bool take(size_t most, Bytes* taken);

  FileSystem& fs_;
  const File& file_;
  uint64_t read_to_ = 0;  // the offset of the file's next read
  size_t next_read_ = FIRST_READ;
  ContentHash* hash_ = nullptr;
  std::unique_ptr<unsigned char[]> storage_;
  const unsigned char* data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
  uint64_t lines_ = 0;
  bool at_end_ = false;
  bool drained_ = false;                   // the file has no more to give
  unsigned char start_[LINE_BUFFER_SIZE];  // read_whole_line's start, kept while the rest is read
};

// Defined here, not in the .cc, because it runs once for every list line:
// out of line, the calls cost 2.8 % of a whole run (callgrind, 14169
// records).
inline bool LineReader::read(Bytes* line) {
  // One read takes at most LINE_BUFFER_SIZE - 1 characters, so a longer
  // line takes several reads. Only a read that runs out of bytes before
  // its LF and before its 80 characters finds the end of the file.
  constexpr size_t MOST = LINE_BUFFER_SIZE - 1;
  if (end_ - begin_ < MOST) fill();
  size_t left = end_ - begin_;
  if (left == 0) {
    at_end_ = true;
    return false;
  }
  if (!take(std::min(left, MOST), line) && left < MOST) at_end_ = true;
  return true;
}

inline bool LineReader::take(size_t most, Bytes* taken) {
  const unsigned char* start = data_ + begin_;
  const void* lf = memchr(start, '\n', most);
  size_t size = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - start) + 1 : most;
  begin_ += size;
  position_ += size;
  if (lf) lines_++;
  *taken = Bytes(start, size);
  return lf != nullptr;
}

/// Finds, among the current directory's |names|, the regular file named
/// like "MAIL?IDX.JOV" whose name comes first in byte order; yields its
/// name and size.
bool locate_mailbag(FileSystem& fs, const std::vector<std::string>& names, std::string* index_name,
                    uint64_t* index_size);

/// Looks for the summary file that pairs with the index file, in the index
/// file's case first, else in the case that comes first in byte order
/// among |names|; |summary_name| is the name the directory holds where it
/// is found, and the name looked for where not.
bool locate_summary(FileSystem& fs, const std::vector<std::string>& names,
                    const std::string& index_name, std::string* summary_name);

/// Passes over the preamble and leaves |reader| at the list start, which it
/// returns.
uint64_t find_list_start(LineReader* reader);

/// Opens the index file for reading; false when it cannot be. |opened|
/// tells what the file was when it was opened.
bool open_index(FileSystem& fs, const std::string& name, File* file, FileInfo* opened);

/// Opens the summary file for reading and writing; false when it cannot be,
/// and for a summary file that nobody may write.
bool open_summary(FileSystem& fs, const std::string& name, File* file, FileInfo* opened);

/// Part of a file's bytes: mapped where the file system maps the file, else
/// read into memory.
struct FileBytes {
  Mapping mapping;
  Buffer buffer;
  Bytes bytes() const { return mapping.is_mapped() ? mapping.bytes() : buffer.bytes(); }
};

/// The bytes of |file| from |offset| on, as many as it holds, at most
/// |limit|.
void take_bytes(FileSystem& fs, const File& file, uint64_t offset, size_t limit, FileBytes* bytes);

/// Lets |bytes| go. A mapping holds its file as an open file does, and must
/// end before the file's name is taken; EIO where the file lost bytes while
/// they were mapped.
Error release_bytes(FileSystem& fs, FileBytes* bytes);

#endif  // JOV_SORT_MAILBAG_H_
