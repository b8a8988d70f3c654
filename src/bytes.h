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
inline void fold16(const void* from, void* to) {
#if defined(__SSE2__)
  // Adding 128 - 'A' moves A-Z, and only them, to the 26 lowest values of a
  // signed byte.
  __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(from));
  __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
  __m128i capital = _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  __m128i folded = _mm_or_si128(bytes, _mm_and_si128(capital, _mm_set1_epi8('a' - 'A')));
  _mm_storeu_si128(static_cast<__m128i*>(to), folded);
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

#endif  // JOV_SORT_BYTES_H_
