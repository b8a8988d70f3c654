// The mailbag files: the index file of fixed-size records and the summary
// file whose message list pairs with it line by line. The constants and types
// that the whole program shares live here too.
#ifndef JOV_SORT_MAILBAG_H_
#define JOV_SORT_MAILBAG_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

inline constexpr uint32_t MAX_RECORDS = 15000;
inline constexpr uint32_t INDEX_RECORD_SIZE = 12;
inline constexpr uint32_t SORT_RECORD_SIZE = 74;
inline constexpr uint32_t PROGRESS_INTERVAL = 20;
inline constexpr size_t LINE_BUFFER_SIZE = 81;
inline constexpr uint32_t MAX_STORE_BYTES = 1048576;
/// Where an IndexRecord holds its thread link, low byte first.
inline constexpr size_t THREAD_LINK_OFFSET = 6;
/// Where the mailbag letter stands in the index file's name.
inline constexpr size_t MAILBAG_LETTER_POSITION = 4;

using Bytes = std::span<const unsigned char>;

/// Room for a file's contents, made once and not cleared first.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  Bytes bytes() const { return {data.get(), size}; }
};

/// A mailbag's two files: their names as the directory holds them, and their
/// contents as they were read.
struct Mailbag {
  std::string index_name;
  std::string summary_name;
  Buffer index;
  Buffer summary;
};

// Text is 8-bit characters, and only A-Z and a-z have a case: A-Z counts as
// a-z, and bytes 128-255 count as they are.
inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

inline constexpr uint64_t ONES = 0x0101010101010101ULL;
inline constexpr uint64_t HIGHS = 0x80 * ONES;

/// Eight bytes at a time, as memory holds them.
inline uint64_t load_word(const void* bytes) {
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
  return word;
}

/// fold() for the eight bytes of a word at once.
inline uint64_t fold_word(uint64_t x) {
  uint64_t low7 = x & ~HIGHS;
  uint64_t at_least_a = low7 + (0x80 - 'A') * ONES;
  uint64_t above_z = low7 + (0x80 - 'Z' - 1) * ONES;
  return x | ((at_least_a & ~above_z & ~x & HIGHS) >> 2);
}

/// The high bit of each byte 0 in |x|: nonzero exactly when it holds one, and
/// the lowest bit set always marks the first.
inline uint64_t zero_bytes(uint64_t x) {
  return (x - ONES) & ~x & HIGHS;
}

/// Reads the summary file line by line as one read of at most
/// LINE_BUFFER_SIZE - 1 characters would: up to and including the next LF.
class LineReader {
 public:
  explicit LineReader(Bytes data) : data_(data) {}
  /// Yields the next read, or false at the end of the file.
  bool read(Bytes* line) {
    size_t left = data_.size() - position_;
    if (left == 0) {
      at_end_ = true;
      return false;
    }
    // One read takes at most LINE_BUFFER_SIZE - 1 characters, so a longer
    // line takes several reads. Only a read that runs out of bytes before
    // its LF and before its 80 characters finds the end of the file.
    size_t want = left < LINE_BUFFER_SIZE - 1 ? left : LINE_BUFFER_SIZE - 1;
    const unsigned char* start = data_.data() + position_;
    auto* lf = static_cast<const unsigned char*>(memchr(start, '\n', want));
    size_t taken = lf ? static_cast<size_t>(lf - start) + 1 : want;
    if (!lf && taken == left && taken < LINE_BUFFER_SIZE - 1) at_end_ = true;
    position_ += taken;
    *line = Bytes(start, taken);
    return true;
  }
  /// True once a read has found the end of the file.
  bool at_end() const { return at_end_; }
  /// The offset of the first byte that no read has taken.
  size_t position() const { return position_; }

 private:
  Bytes data_;
  size_t position_ = 0;
  bool at_end_ = false;
};

/// Finds the first regular file in the current directory named like
/// "MAIL?IDX.JOV"; yields its name and size.
bool locate_mailbag(std::string* index_name, uint64_t* index_size);

/// Formats the summary file's name from the index file's mailbag letter and
/// looks for it; when found, |summary_name| is the name the directory holds.
bool locate_summary(const std::string& index_name, std::string* summary_name);

/// Passes over the preamble and leaves |reader| at the list start, which it
/// returns.
size_t find_list_start(LineReader* reader);

/// Opens the index file for reading; -1 when it cannot be.
int open_index(const std::string& name);

/// Opens the summary file for reading and writing; -1 when it cannot be, and
/// for a summary file that nobody may write.
int open_summary(const std::string& name);

/// Reads from |fd| until the end of the file, at most |limit| bytes. A read
/// error counts as the end of the file.
Buffer read_file(int fd, size_t limit);

#endif  // JOV_SORT_MAILBAG_H_
