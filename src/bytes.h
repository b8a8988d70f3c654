// The byte-level helpers that measurements showed worth their while, each
// with a plain form beside it that its test holds it to. Nothing else in the
// program uses intrinsics or compiler builtins.
#ifndef JOV_SORT_BYTES_H_
#define JOV_SORT_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// Text is 8-bit characters, and only A-Z and a-z have a case: A-Z counts
/// as a-z, and bytes 128-255 count as they are.
inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

/// fold() for the sixteen bytes at |from|, into |to|. Making the sort keys
/// and comparing subjects this way saves 15 % of a whole run (callgrind, the
/// benchmark mailbag: 11.28 M instructions against 13.28 M).
#if defined(__SSE2__)
inline __m128i fold_block(__m128i bytes) {
  // Adding 128 - 'A' moves A-Z, and only them, to the 26 lowest values of a
  // signed byte.
  __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
  __m128i capital = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  return _mm_or_si128(bytes, _mm_and_si128(capital, _mm_set1_epi8('a' - 'A')));
}
#endif

inline void fold16(const void* from, void* to) {
#if defined(__SSE2__)
  __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(from));
  _mm_storeu_si128(static_cast<__m128i*>(to), fold_block(bytes));
#else
  const auto* in = static_cast<const unsigned char*>(from);
  auto* out = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < 16; i++) out[i] = fold(in[i]);
#endif
}

/// The eight bytes at |at| as one number, the first byte highest, so that
/// comparing two such numbers compares the bytes in order. One byte swap
/// instead of eight shifts saves a fifth of a whole run (11.28 M
/// instructions against 14.40 M).
inline uint64_t big_endian64(const void* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

/// The eight bytes at |at| as one number in their memory order: byte k of
/// the bytes is bits 8k to 8k + 7, whatever the machine's own order.
inline uint64_t memory_order64(const void* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

/// A word in memory order (memory_order64) as big_endian64() gives the same
/// bytes.
inline uint64_t big_endian_of(uint64_t memory_order) {
  return __builtin_bswap64(memory_order);
}

/// fold() for each of the eight bytes of |word|, as the sort keys are made
/// from a line's columns (record_store.cc).
inline uint64_t fold8(uint64_t word) {
#if defined(__SSE2__) && defined(__x86_64__)
  return static_cast<uint64_t>(
      _mm_cvtsi128_si64(fold_block(_mm_cvtsi64_si128(static_cast<long long>(word)))));
#else
  constexpr uint64_t ONES = 0x0101010101010101;
  constexpr uint64_t HIGH = 0x80 * ONES;
  // Each byte's low seven bits, plus a figure that sets the byte's high bit
  // from 'A' on, or from past 'Z' on; no byte carries into the next.
  uint64_t low = word & ~HIGH;
  uint64_t from_a = low + (0x80 - 'A') * ONES;
  uint64_t past_z = low + (0x80 - 'Z' - 1) * ONES;
  // Bytes of 128 and more are no letters.
  uint64_t capital = from_a & ~past_z & ~word & HIGH;
  return word | capital >> 2;
#endif
}

/// Whether any of the |size| bytes at |at|, at least sixteen of them, is 0.
/// It, trimmed_size() and prefetch() are the format pass's (rewrite.cc):
/// together with the fixed columns there, 0.94 of a whole run's wall time
/// (paired, 14169 records) and 13.93 M instructions down to 13.37 M.
inline bool has_zero_byte(const void* at, size_t size) {
#if defined(__SSE2__)
  const auto* bytes = static_cast<const unsigned char*>(at);
  __m128i any = _mm_setzero_si128();
  // The last block overlaps the one before it where |size| is no multiple
  // of sixteen.
  for (size_t i = 0; i < size; i += 16) {
    size_t start = i + 16 <= size ? i : size - 16;
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + start));
    any = _mm_or_si128(any, _mm_cmpeq_epi8(block, _mm_setzero_si128()));
  }
  return _mm_movemask_epi8(any) != 0;
#else
  return memchr(at, 0, size) != nullptr;
#endif
}

/// How many of the |size| characters at |text|, from sixteen to thirty-two
/// of them, are left once its trailing blanks are cut.
inline size_t trimmed_size(const char* text, size_t size) {
#if defined(__SSE2__)
  // One bit a character that is not a blank, from two blocks of sixteen that
  // may overlap: the highest bit set is the last character kept.
  __m128i blanks = _mm_set1_epi8(' ');
  auto kept = [&](size_t start) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start));
    return static_cast<uint32_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(block, blanks)) & 0xFFFF);
  };
  uint32_t bits = kept(0) | kept(size - 16) << (size - 16);
  return bits == 0 ? 0 : static_cast<size_t>(std::bit_width(bits));
#else
  while (size > 0 && text[size - 1] == ' ') size--;
  return size;
#endif
}

/// Asks for the cache line at |at| ahead of its use: the format pass reads
/// the records in sorted order, all over the store.
inline void prefetch(const void* at) {
  __builtin_prefetch(at);
}

#endif  // JOV_SORT_BYTES_H_
