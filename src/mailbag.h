// The mailbag files: the index file of fixed-size records and the summary
// file whose message list pairs with it line by line. The constants and types
// that the whole program shares live here too.
#ifndef JOV_SORT_MAILBAG_H_
#define JOV_SORT_MAILBAG_H_

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
/// How long a run waits for another run in the same directory.
inline constexpr int LOCK_WAIT_SECONDS = 10;

using Bytes = std::span<const unsigned char>;

/// Room for a file's contents, made once and not cleared first.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  Bytes bytes() const { return {data.get(), size}; }
};

/// A mailbag's two files: their names as the directory holds them, and what
/// each was when it was opened, so that a change made beside the run is seen
/// before either file is replaced.
struct Mailbag {
  std::string index_name;
  std::string summary_name;
  uint64_t index_size = 0;  // as the directory search found it
  struct stat index_opened {};
  struct stat summary_opened {};
};

// Text is 8-bit characters, and only A-Z and a-z have a case: A-Z counts as
// a-z, and bytes 128-255 count as they are.
inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

inline constexpr uint64_t ONES = 0x0101010101010101ULL;
inline constexpr uint64_t HIGHS = 0x80 * ONES;

// Words are taken from memory with the first byte lowest.
static_assert(std::endian::native == std::endian::little);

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

#if defined(__SSE2__)
// fold() for sixteen bytes at once. Adding 128 - 'A' moves A-Z, and only
// them, to the 26 lowest values of a signed byte.
inline __m128i fold_block(__m128i bytes) {
  __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
  __m128i capital = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  return _mm_or_si128(bytes, _mm_and_si128(capital, _mm_set1_epi8('a' - 'A')));
}

inline __m128i load_block(const void* at) {
  return _mm_loadu_si128(static_cast<const __m128i*>(at));
}
#endif

/// One bit for each of the 16 bytes at |at| that equals |byte|, the first
/// byte in the lowest bit.
inline unsigned byte_mask16(const unsigned char* at, unsigned char byte) {
#if defined(__SSE2__)
  __m128i equal = _mm_cmpeq_epi8(load_block(at), _mm_set1_epi8(static_cast<char>(byte)));
  return static_cast<unsigned>(_mm_movemask_epi8(equal));
#else
  unsigned mask = 0;
  for (unsigned i = 0; i < 16; i++) mask |= unsigned{at[i] == byte} << i;
  return mask;
#endif
}

/// fold() for the sixteen bytes at |from|, into |to|.
inline void fold16(const void* from, void* to) {
#if defined(__SSE2__)
  _mm_storeu_si128(static_cast<__m128i*>(to), fold_block(load_block(from)));
#else
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t word = fold_word(load_word(static_cast<const unsigned char*>(from) + i));
    memcpy(static_cast<unsigned char*>(to) + i, &word, sizeof word);
  }
#endif
}

/// True when the sixteen bytes at |a| and at |b| are the same once folded.
inline bool same_folded16(const void* a, const void* b) {
#if defined(__SSE2__)
  __m128i equal = _mm_cmpeq_epi8(fold_block(load_block(a)), fold_block(load_block(b)));
  return _mm_movemask_epi8(equal) == 0xFFFF;
#else
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  return fold_word(load_word(x)) == fold_word(load_word(y)) &&
         fold_word(load_word(x + 8)) == fold_word(load_word(y + 8));
#endif
}

/// True when the sixteen bytes at |a| and at |b| are the same.
inline bool same16(const void* a, const void* b) {
#if defined(__SSE2__)
  return _mm_movemask_epi8(_mm_cmpeq_epi8(load_block(a), load_block(b))) == 0xFFFF;
#else
  return memcmp(a, b, 16) == 0;
#endif
}

/// True when any of the |size| bytes at |at| is 0, for 16 <= |size| <= 64:
/// the smallest bytes of the blocks of sixteen that cover them (the last may
/// overlap the one before) are tested at once.
inline bool has_zero_byte(const unsigned char* at, size_t size) {
#if defined(__SSE2__)
  __m128i least = load_block(at);
  for (size_t offset = 16; offset < size; offset += 16)
    least = _mm_min_epu8(least, load_block(at + std::min(offset, size - 16)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(least, _mm_setzero_si128())) != 0;
#else
  return memchr(at, 0, size) != nullptr;
#endif
}

/// The offset of the first |byte| among the |size| bytes at |at|, or |size|.
inline size_t find_byte(const unsigned char* at, size_t size, unsigned char byte) {
  auto* found = static_cast<const unsigned char*>(memchr(at, byte, size));
  return found ? static_cast<size_t>(found - at) : size;
}

/// find_byte() over 80 bytes, the most a line read takes. Lines are short and
/// many: five blocks of sixteen tested at once beat a call to memchr.
inline size_t find_byte80(const unsigned char* at, unsigned char byte) {
  uint64_t first64 = uint64_t{byte_mask16(at, byte)} | uint64_t{byte_mask16(at + 16, byte)} << 16 |
                     uint64_t{byte_mask16(at + 32, byte)} << 32 |
                     uint64_t{byte_mask16(at + 48, byte)} << 48;
  if (first64 != 0) return static_cast<size_t>(__builtin_ctzll(first64));
  unsigned last16 = byte_mask16(at + 64, byte);
  return last16 != 0 ? 64 + static_cast<size_t>(__builtin_ctz(last16)) : 80;
}

/// Reads the summary file line by line as one read of at most
/// LINE_BUFFER_SIZE - 1 characters would: up to and including the next LF.
/// It reads from a descriptor a block at a time, so that nothing behind the
/// lines it is asked for is read, or from bytes already in memory.
class LineReader {
 public:
  explicit LineReader(Bytes data) : data_(data.data()), end_(data.size()) {}
  explicit LineReader(int fd)
      : fd_(fd), storage_(std::make_unique_for_overwrite<unsigned char[]>(BLOCK)) {
    data_ = storage_.get();
  }
  /// Yields the next read, or false at the end of the file. A read error
  /// counts as the end of the file.
  bool read(Bytes* line) {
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
    const unsigned char* start = data_ + begin_;
    size_t taken;
    if (left >= MOST) {
      size_t lf = find_byte80(start, '\n');
      taken = lf < MOST ? lf + 1 : MOST;
    } else {
      size_t lf = find_byte(start, left, '\n');
      taken = lf < left ? lf + 1 : left;
      if (lf == left) at_end_ = true;
    }
    begin_ += taken;
    position_ += taken;
    *line = Bytes(start, taken);
    return true;
  }
  /// True once a read has found the end of the file.
  bool at_end() const { return at_end_; }
  /// The offset of the first byte that no read has taken.
  uint64_t position() const { return position_; }

 private:
  static constexpr size_t BLOCK = 65536;
  // Moves what is left to the front and reads behind it until a whole read
  // is at hand or the file has no more.
  void fill();

  int fd_ = -1;
  std::unique_ptr<unsigned char[]> storage_;
  const unsigned char* data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
  bool at_end_ = false;
  bool drained_ = false;  // the descriptor has no more to give
};

/// Finds the first regular file in the current directory named like
/// "MAIL?IDX.JOV"; yields its name and size.
bool locate_mailbag(std::string* index_name, uint64_t* index_size);

/// Formats the summary file's name from the index file's mailbag letter and
/// looks for it; when found, |summary_name| is the name the directory holds.
bool locate_summary(const std::string& index_name, std::string* summary_name);

/// Takes the lock that keeps a second run out of the current directory,
/// waiting up to LOCK_WAIT_SECONDS for a run that holds it; false when it is
/// still held then. |lock_fd| holds it until the process ends; it is -1 where
/// the file system has no such lock, and the run goes on without it.
bool lock_directory(int* lock_fd);

/// Passes over the preamble and leaves |reader| at the list start, which it
/// returns.
uint64_t find_list_start(LineReader* reader);

/// Opens the index file for reading; -1 when it cannot be. |opened| tells
/// what the file was when it was opened.
int open_index(const std::string& name, struct stat* opened);

/// Opens the summary file for reading and writing; -1 when it cannot be, and
/// for a summary file that nobody may write.
int open_summary(const std::string& name, struct stat* opened);

/// Reads from |fd| until the end of the file, at most |limit| bytes. A read
/// error counts as the end of the file.
Buffer read_file(int fd, size_t limit);

/// True when |name| is still the file described by |opened|, unchanged:
/// the same file, size, modification and change time.
bool unchanged(const std::string& name, const struct stat& opened);

#endif  // JOV_SORT_MAILBAG_H_
