#include "bytes.h"

#include <cstring>

#include "gtest/gtest.h"

namespace {

// Sixteen bytes are folded at once with signed byte arithmetic: every byte
// value must come out as fold() gives it, A-Z and nothing else changed.
TEST(Bytes, Fold16AsFoldOneByOne) {
  for (unsigned first = 0; first < 256; first += 16) {
    unsigned char bytes[16], folded[16], expected[16];
    for (unsigned i = 0; i < 16; i++) {
      bytes[i] = static_cast<unsigned char>(first + i);
      expected[i] = bytes[i] >= 'A' && bytes[i] <= 'Z' ? bytes[i] + 32 : bytes[i];
      EXPECT_EQ(fold(bytes[i]), expected[i]);
    }
    fold16(bytes, folded);
    EXPECT_EQ(memcmp(folded, expected, 16), 0) << first;
  }
}

// Eight bytes are folded at once in a word: every byte value, in every
// place and beside every other, must come out as fold() gives it.
TEST(Bytes, Fold8AsFoldOneByOne) {
  for (unsigned value = 0; value < 256; value++) {
    for (unsigned place = 0; place < 8; place++) {
      for (unsigned beside : {0u, 'A' - 1u, 'Z' + 1u, 0x7Fu, 0x80u, 0xC1u, 0xFFu}) {
        unsigned char bytes[8], expected[8];
        for (unsigned i = 0; i < 8; i++) {
          bytes[i] = static_cast<unsigned char>(i == place ? value : beside);
          expected[i] = fold(bytes[i]);
        }
        EXPECT_EQ(fold8(memory_order64(bytes)), memory_order64(expected)) << value << " " << place;
      }
    }
  }
  const unsigned char word[8] = {'a', 'B', 'c', 'D', 0xC9, 'Z', '@', '['};
  EXPECT_EQ(big_endian_of(memory_order64(word)), big_endian64(word));
}

// Words compare as their bytes do, the first byte deciding first.
TEST(Bytes, BigEndianWordsOrderAsBytes) {
  const unsigned char pairs[][2][8] = {
      {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 255, 255, 255, 255, 255, 255, 255}},
      {{0, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {{'b', 'a'}, {'a', 'b'}},
      {{0x80}, {0x7F, 0xFF}},
  };
  for (const auto& pair : pairs) {
    EXPECT_GT(big_endian64(pair[0]), big_endian64(pair[1]));
    EXPECT_GT(memcmp(pair[0], pair[1], 8), 0);
  }
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(big_endian64(bytes), 0x0102030405060708ULL);
}

// A zero in any place, the first and the last of each block included, and
// none at all; the sizes a record's text takes and those about a block's.
TEST(Bytes, ZeroByteAsMemchr) {
  for (size_t size : {16, 17, 31, 32, 33, 62}) {
    unsigned char bytes[64];
    memset(bytes, 'x', sizeof bytes);
    bytes[size] = 0;  // just beyond: never looked at
    EXPECT_FALSE(has_zero_byte(bytes, size)) << size;
    for (size_t at = 0; at < size; at++) {
      bytes[at] = 0;
      EXPECT_TRUE(has_zero_byte(bytes, size)) << size << " " << at;
      bytes[at] = 'x';
    }
  }
}

// The last character kept at every place, for every size from 16 to 32;
// only blanks are cut, and a tab or a byte 0xA0 stays.
TEST(Bytes, TrimmedSizeAsALoop) {
  for (size_t size = 16; size <= 32; size++) {
    for (size_t kept = 0; kept <= size; kept++) {
      for (char last : {'x', '\t', static_cast<char>(0xA0)}) {
        char text[33];
        memset(text, ' ', sizeof text);
        text[size] = 'x';  // beyond the text: never looked at
        if (kept > 0) text[kept - 1] = last;
        if (kept > 1) text[0] = 'y';
        EXPECT_EQ(trimmed_size(text, size), kept) << size << " " << kept;
      }
    }
  }
}

}  // namespace
