// The mailbag files: the index file of fixed-size records and the summary
// file whose message list pairs with it line by line. The constants and types
// that the whole program shares live here too.
#ifndef JOV_SORT_MAILBAG_H_
#define JOV_SORT_MAILBAG_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

/// A mailbag's two files: their names as the directory holds them, and their
/// contents as they were read.
struct Mailbag {
  std::string index_name;
  std::string summary_name;
  std::vector<unsigned char> index;
  std::vector<unsigned char> summary;
};

/// Reads the summary file line by line as one read of at most
/// LINE_BUFFER_SIZE - 1 characters would: up to and including the next LF.
class LineReader {
 public:
  explicit LineReader(Bytes data) : data_(data) {}
  /// Yields the next read, or false at the end of the file.
  bool read(Bytes* line);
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
std::vector<unsigned char> read_file(int fd, size_t limit);

#endif  // JOV_SORT_MAILBAG_H_
