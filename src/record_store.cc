#include "record_store.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "bytes.h"

namespace {

// A list line without its line end: the LF and a CR just before it. A line
// that filled a whole read without reaching its LF is longer than any list
// line can be.
bool strip_line_end(Bytes* line) {
  if (line->empty() || line->back() != '\n') return line->size() < LINE_BUFFER_SIZE - 1;
  *line = line->first(line->size() - 1);
  if (!line->empty() && line->back() == '\r') *line = line->first(line->size() - 1);
  return true;
}

bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The number at the start of the line, whether aligned left or right.
// Blanks and one plus sign may stand before the digits, and zeros before
// the first digit that counts; no digits, more than five, and a number above
// 65535 are refused.
bool read_number(Bytes line, uint16_t* number) {
  size_t at = 0;
  while (at < line.size() && is_space(line[at])) at++;
  if (at < line.size() && line[at] == '+') at++;
  while (at + 1 < line.size() && line[at] == '0' && is_digit(line[at + 1])) at++;
  size_t first = at;
  uint32_t value = 0;
  while (at < line.size() && is_digit(line[at]) && at - first < 6)
    value = value * 10 + (line[at++] - '0');
  if (at == first || at - first > 5 || value > UINT16_MAX) return false;
  *number = static_cast<uint16_t>(value);
  return true;
}

// The next read of the list as a summary file read takes it: up to and
// including the next LF, at most LINE_BUFFER_SIZE - 1 characters; a longer
// line takes several reads, and the list's last line may end without its
// LF. The bytes are the whole list, or as much of it as count lines of the
// longest read could fill, so that a read short of its LF and its 80
// characters is at the end of the file.
Bytes next_read(Bytes list, size_t at) {
  size_t most = std::min(list.size() - at, LINE_BUFFER_SIZE - 1);
  const void* lf = memchr(list.data() + at, '\n', most);
  return list.subspan(
      at, lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - (list.data() + at)) + 1
             : most);
}

// The folded bytes |x| and |y|, |size| of each, compared as
// compare_records compares records.
int compare_folded(const unsigned char* x, const unsigned char* y, size_t size) {
  for (size_t i = 0; i < size; i++) {
    int d = fold(x[i]) - fold(y[i]);
    if (d != 0) return d;
    // Records compare as strings: equal from the first byte 0 that both hold.
    if (x[i] == 0) return 0;
  }
  return 0;
}

// The sort compares records a key word at a time: word i of a record is
// its bytes 8i to 8i + 7, with A-Z as a-z, the first byte highest, and the
// first eight words cover its first 64 bytes. The last ten bytes, the end of
// the index field, are compared only between records whose words are all the
// same.
constexpr size_t KEY_WORDS = 8;
constexpr size_t KEY_BYTES = 8 * KEY_WORDS;
constexpr size_t TAIL_START = KEY_BYTES - offsetof(SortRecord, index);  // in the index record

// Each word is taken from the line's columns where they stand: the lead's
// ten characters, the subject's twenty-five, the number's five and the
// from field's twenty-two, then the index record.
constexpr size_t LEAD_WIDTH = sizeof SortRecord::lead;
constexpr size_t SUBJECT_WIDTH = sizeof SortRecord::subject;
constexpr size_t FROM_WIDTH = sizeof SortRecord::from;
static_assert(offsetof(SortRecord, subject) == LEAD_WIDTH && LEAD_WIDTH == 8 + 2);
static_assert(offsetof(SortRecord, number) == 35 && SUBJECT_WIDTH == 6 + 8 + 8 + 3);
static_assert(offsetof(SortRecord, from) == 40 && FROM_WIDTH == 8 + 8 + 6);

constexpr uint64_t BLANKS = 0x2020202020202020;

// The low |n| bytes of a word, for n from 0 to 8.
constexpr uint64_t LOW_BYTES[9] = {0,
                                   0xFF,
                                   0xFFFF,
                                   0xFFFFFF,
                                   0xFFFFFFFF,
                                   0xFFFFFFFFFF,
                                   0xFFFFFFFFFFFF,
                                   0xFFFFFFFFFFFFFF,
                                   0xFFFFFFFFFFFFFFFF};

// A list line as the key words read it: its first byte, its characters
// without the line end, and the end of the list's bytes.
struct LineAt {
  const unsigned char* data;
  size_t length;
  const unsigned char* list_end;
};

// Up to eight characters of the line from |column| on, in memory order
// (bytes.h): the columns beyond a short line's end are blanks. Eight bytes
// are read at once where the list has them, past the line's end too, and
// what lies past it is cut off.
uint64_t columns(const LineAt& line, size_t column) {
  if (line.length <= column) return BLANKS;
  const unsigned char* at = line.data + column;
  size_t have = line.length - column;
  uint64_t word = 0;
  if (line.list_end - at >= 8) {
    word = memory_order64(at);
  } else {
    for (size_t k = 0; k < have && k < 8; k++) word |= uint64_t{at[k]} << (8 * k);
  }
  if (have >= 8) return word;
  unsigned cut = 8 * static_cast<unsigned>(have);
  return (word & ((uint64_t{1} << cut) - 1)) | BLANKS << cut;
}

// Word I of the key of |entry|, taken from the line's columns where they
// stand: the lead's ten characters, the subject's twenty-five, the
// number's five and the from field's twenty-two, then the index record.
template <size_t I>
uint64_t key_word_at(const RecordStore& store, const SortEntry& entry) {
  LineAt line{store.list.data() + entry.line, entry.length, store.list.data() + store.list.size()};
  uint64_t word;
  if constexpr (I == 0) {
    word = columns(line, LEAD_COLUMN);
  } else if constexpr (I == 1) {
    word = (columns(line, LEAD_COLUMN + 8) & LOW_BYTES[2]) | columns(line, SUBJECT_COLUMN) << 16;
  } else if constexpr (I == 2 || I == 3) {
    word = columns(line, SUBJECT_COLUMN + 6 + 8 * (I - 2));
  } else if constexpr (I == 4) {
    // The number's five characters as "%5u" writes them order as its value
    // does, and are equal where it is: the value stands in their place.
    word = columns(line, SUBJECT_COLUMN + 22) & LOW_BYTES[3];
    return (big_endian_of(fold8(word)) & ~LOW_BYTES[5]) | entry.number;
  } else if constexpr (I == 5 || I == 6) {
    word = columns(line, FROM_COLUMN + 8 * (I - 5));
  } else {
    const unsigned char* index = index_of(store, entry);
    word = (columns(line, FROM_COLUMN + 16) & LOW_BYTES[6]) | uint64_t{index[0]} << 48 |
           uint64_t{index[1]} << 56;
  }
  return big_endian_of(fold8(word));
}

template <size_t I>
void load_words_at(const RecordStore& store, SortEntry* entries, size_t count) {
  for (size_t i = 0; i < count; i++) entries[i].word = key_word_at<I>(store, entries[i]);
}

uint64_t key_word(const RecordStore& store, const SortEntry& entry, size_t i) {
  switch (i) {
    case 0:
      return key_word_at<0>(store, entry);
    case 1:
      return key_word_at<1>(store, entry);
    case 2:
      return key_word_at<2>(store, entry);
    case 3:
      return key_word_at<3>(store, entry);
    case 4:
      return key_word_at<4>(store, entry);
    case 5:
      return key_word_at<5>(store, entry);
    case 6:
      return key_word_at<6>(store, entry);
    default:
      return key_word_at<7>(store, entry);
  }
}

// Word |depth| of each entry's key, into the entry.
void load_words(const RecordStore& store, SortEntry* entries, size_t count, size_t depth) {
  switch (depth) {
    case 0:
      return load_words_at<0>(store, entries, count);
    case 1:
      return load_words_at<1>(store, entries, count);
    case 2:
      return load_words_at<2>(store, entries, count);
    case 3:
      return load_words_at<3>(store, entries, count);
    case 4:
      return load_words_at<4>(store, entries, count);
    case 5:
      return load_words_at<5>(store, entries, count);
    case 6:
      return load_words_at<6>(store, entries, count);
    default:
      return load_words_at<7>(store, entries, count);
  }
}

int compare_tails(const RecordStore& store, const SortEntry& a, const SortEntry& b) {
  return compare_folded(index_of(store, a) + TAIL_START, index_of(store, b) + TAIL_START,
                        INDEX_RECORD_SIZE - TAIL_START);
}

// Entries that agree in the first |depth| words of their keys, compared
// from there; their words are word |depth|.
bool entry_less(const RecordStore& store, const SortEntry& a, const SortEntry& b, size_t depth) {
  if (depth >= KEY_WORDS) return compare_tails(store, a, b) < 0;
  if (a.word != b.word) return a.word < b.word;
  for (size_t i = depth + 1; i < KEY_WORDS; i++) {
    uint64_t x = key_word(store, a, i), y = key_word(store, b, i);
    if (x != y) return x < y;
  }
  return compare_tails(store, a, b) < 0;
}

// Below this many entries, a comparison sort costs less than another
// partition.
constexpr size_t FEW_KEYS = 16;

uint64_t median_of_three(uint64_t a, uint64_t b, uint64_t c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The middle word of nine spread over |entries| (Tukey's ninther), so that
// neither order nor reversed order makes a poor pivot.
uint64_t pivot_word(const SortEntry* entries, size_t count) {
  auto word = [&](size_t i) { return entries[i].word; };
  auto median_at = [&](size_t i, size_t step) {
    return median_of_three(word(i), word(i + step), word(i + 2 * step));
  };
  size_t step = count / 9;
  return median_of_three(median_at(0, step), median_at(3 * step, step), median_at(6 * step, step));
}

// Parts |entries| by their words into those below, equal to and above
// |pivot|: [0, *below), [*below, *above) and [*above, count). Entries equal
// to the pivot are set aside at both ends while the others are swapped
// across, and then moved to the middle (Bentley and McIlroy), so that
// entries already on their side are not moved at all.
void partition(SortEntry* entries, size_t count, uint64_t pivot, size_t* below, size_t* above) {
  auto word = [&](size_t i) { return entries[i].word; };
  // [0, a) equal, [a, b) below, [c, d) above, [d, count) equal.
  size_t a = 0, b = 0, c = count, d = count;
  for (;;) {
    for (; b < c && word(b) <= pivot; b++)
      if (word(b) == pivot) std::swap(entries[a++], entries[b]);
    for (; b < c && word(c - 1) >= pivot; c--)
      if (word(c - 1) == pivot) std::swap(entries[c - 1], entries[--d]);
    if (b == c) break;
    std::swap(entries[b++], entries[--c]);
  }
  size_t left = std::min(a, b - a);
  std::swap_ranges(entries, entries + left, entries + b - left);
  size_t right = std::min(count - d, d - c);
  std::swap_ranges(entries + c, entries + c + right, entries + count - right);
  *below = b - a;
  *above = c + count - d;
}

void sort_entries(const RecordStore& store, SortEntry* entries, size_t count, size_t depth,
                  unsigned budget);

// Fewer than FEW_KEYS entries: sorted by their words alone, by insertion,
// and then each run of entries that share a word from the next word on,
// which each of them takes once rather than at every comparison.
void sort_few(const RecordStore& store, SortEntry* entries, size_t count, size_t depth,
              unsigned budget) {
  for (size_t i = 1; i < count; i++) {
    SortEntry entry = entries[i];
    size_t j = i;
    for (; j > 0 && entries[j - 1].word > entry.word; j--) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
  for (size_t run = 0, end = 0; run < count; run = end) {
    for (end = run + 1; end < count && entries[end].word == entries[run].word;) end++;
    if (end - run < 2) continue;
    // Two entries are compared as they stand, from the next word on.
    if (end - run == 2) {
      if (entry_less(store, entries[run + 1], entries[run], depth))
        std::swap(entries[run], entries[run + 1]);
      continue;
    }
    if (depth + 1 < KEY_WORDS) load_words(store, entries + run, end - run, depth + 1);
    sort_entries(store, entries + run, end - run, depth + 1, budget);
  }
}

// Bentley and Sedgewick's three-way radix quicksort, a key word at a time:
// |entries| agree in their first |depth| words and hold word |depth|. They
// are parted into those whose word is below, equal to and above a pivot's;
// the lower and upper parts are sorted the same way at this depth, the equal
// part at the next, once its entries hold their next word. |budget| bounds
// the partitions on the way from the whole table down to any part: where bad
// pivots use it up, std::sort takes over, so no input costs more than about
// n log n comparisons, plus one look at each word of each key.
void sort_entries(const RecordStore& store, SortEntry* entries, size_t count, size_t depth,
                  unsigned budget) {
  auto less = [&](const SortEntry& a, const SortEntry& b) {
    return entry_less(store, a, b, depth);
  };
  while (count > 1 && depth < KEY_WORDS) {
    if (budget == 0) return std::sort(entries, entries + count, less);
    if (count < FEW_KEYS) return sort_few(store, entries, count, depth, budget);
    // A word that all the entries share needs no partition.
    uint64_t first = entries[0].word;
    size_t same = 1;
    while (same < count && entries[same].word == first) same++;
    if (same < count) {
      budget--;
      size_t below, above;
      partition(entries, count, pivot_word(entries, count), &below, &above);
      sort_entries(store, entries, below, depth, budget);
      sort_entries(store, entries + above, count - above, depth, budget);
      entries += below;
      count = above - below;
    }
    depth++;
    if (depth < KEY_WORDS) load_words(store, entries, count, depth);
  }
  // Entries whose keys are the same in all their words.
  if (count > 1) std::sort(entries, entries + count, less);
}

}  // namespace

bool allocate_record_store(uint64_t count, RecordStore* store) {
  if (count == 0 || count > MAX_STORE_RECORDS) return false;
  store->entries = std::make_unique_for_overwrite<SortEntry[]>(count);
  store->count = 0;
  return true;
}

LoadResult load_records(Bytes list, uint64_t first_line, Bytes index, uint32_t count,
                        RecordStore* store, Progress progress) {
  store->list = list;
  store->index = index;
  size_t index_records = index.size() / INDEX_RECORD_SIZE;
  uint64_t line_number = first_line;
  size_t at = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (at == list.size()) return {LoadResult::OUT_OF_LINES, line_number, at};
    Bytes line = next_read(list, at);
    SortEntry& entry = store->entries[i];
    entry.line = static_cast<uint32_t>(at) & 0xFFFFFF;
    at += line.size();
    uint64_t number = line_number;
    if (line.back() == '\n') line_number++;
    if (!strip_line_end(&line) || !read_number(line, &entry.number))
      return {LoadResult::BAD_LINE, number, at};
    // The line is read before its record, so where both files end at the
    // same record it is the summary file that ran out.
    if (i >= index_records) return {LoadResult::OUT_OF_RECORDS, number, at};
    entry.length = static_cast<uint32_t>(line.size()) & 0xFF;
    entry.record = static_cast<uint16_t>(i);
    entry.word = key_word_at<0>(*store, entry);
    store->count = i + 1;
    if ((i + 1) % PROGRESS_INTERVAL == 0 && progress) progress(i + 1);
  }
  // A record cut off at the end of the index (a download broken off) has
  // lost its list line's partner: the pair is refused once the whole
  // records are read.
  if (index.size() % INDEX_RECORD_SIZE != 0) return {LoadResult::OUT_OF_RECORDS, line_number, at};
  return {LoadResult::LOADED, 0, at};
}

void number_text(uint16_t number, char (&text)[5]) {
  unsigned value = number;
  for (size_t k = sizeof text; k-- > 0; value /= 10)
    text[k] = value != 0 || k == sizeof text - 1 ? static_cast<char>('0' + value % 10) : ' ';
}

SortRecord record_of(const RecordStore& store, const SortEntry& entry) {
  SortRecord record;
  Bytes line = line_of(store, entry);
  copy_columns(line, LEAD_COLUMN, LEAD_WIDTH, record.lead);
  copy_columns(line, SUBJECT_COLUMN, SUBJECT_WIDTH, record.subject);
  number_text(entry.number, record.number);
  copy_columns(line, FROM_COLUMN, FROM_WIDTH, record.from);
  memcpy(record.index, index_of(store, entry), INDEX_RECORD_SIZE);
  return record;
}

// The one order of the program. sort_records reaches it without calling
// this for every pair: the records are sorted by the words of their keys,
// their first 64 bytes folded, a word at a time, and records whose words are
// all the same are ordered by the rest of the record, compared as this
// compares it. That is this order: where this finds the first folded byte in
// which two records differ, the words differ first in that byte too, the
// same way, or agree and leave that byte to the rest; where this calls two
// records equal from a byte 0 that both hold on, any order of the two is
// allowed, and the words may order them by what follows.
int compare_records(const SortRecord& a, const SortRecord& b) {
  return compare_folded(reinterpret_cast<const unsigned char*>(&a),
                        reinterpret_cast<const unsigned char*>(&b), SORT_RECORD_SIZE);
}

// Sorting with the three-way radix quicksort (sort_entries: about
// n log n comparisons of a word, plus one look at each word of each key,
// whatever the input) instead of std::sort over the same keys saves 10 % of
// a whole run on the benchmark mailbag (callgrind: 11.28 M instructions
// against 12.61 M) and a quarter on the shape that std::sort finds hardest
// (one thread: 11.78 M against 15.84 M); with std::sort, all subjects
// distinct would take 0.69x sort -f's instructions, above the 0.65x that
// bench/run sets as the target for every shape.
void sort_records(RecordStore* store) {
  sort_entries(*store, store->entries.get(), store->count, 0, 2 * std::bit_width(store->count));
}
