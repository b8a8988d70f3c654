#include "record_store.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "bytes.h"

namespace {

constexpr char MAX_NUMBER_TEXT[] = "65535";

// A list line without its line end: the LF and a CR just before it. A line
// that filled a whole read without reaching its LF is longer than any list
// line can be.
bool strip_line_end(Bytes* line) {
  if (line->empty() || line->back() != '\n') return line->size() < LINE_BUFFER_SIZE - 1;
  *line = line->first(line->size() - 1);
  if (!line->empty() && line->back() == '\r') *line = line->first(line->size() - 1);
  return true;
}

// Copies the columns from |column| on into |field|, its width of characters;
// columns beyond the end of a short line count as blanks, and nothing beyond
// the line is read.
template <size_t WIDTH>
void copy_columns(Bytes line, size_t column, char (&field)[WIDTH]) {
  if (line.size() >= column + WIDTH) {
    memcpy(field, line.data() + column, WIDTH);
    return;
  }
  memset(field, ' ', WIDTH);
  if (line.size() > column) memcpy(field, line.data() + column, line.size() - column);
}

bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The number at the start of the line, whether aligned left or right, into
// |field| as "%5u" writes it: its digits right-aligned, blank-filled, without
// leading zeros. Blanks and one plus sign may stand before the digits; no
// digits, and a number above 65535, are refused.
bool read_number(Bytes line, char (&field)[5]) {
  size_t at = 0;
  while (at < line.size() && is_space(line[at])) at++;
  if (at < line.size() && line[at] == '+') at++;
  while (at + 1 < line.size() && line[at] == '0' && is_digit(line[at + 1])) at++;
  size_t first = at;
  while (at < line.size() && is_digit(line[at])) at++;
  size_t digits = at - first;
  const char* text = reinterpret_cast<const char*>(line.data()) + first;
  // Five digits read as text order as their values do.
  if (digits == 0 || digits > sizeof field ||
      (digits == sizeof field && memcmp(text, MAX_NUMBER_TEXT, sizeof field) > 0))
    return false;
  size_t blanks = sizeof field - digits;
  for (size_t k = 0; k < sizeof field; k++) field[k] = k < blanks ? ' ' : text[k - blanks];
  return true;
}

// A list line's fields into |record|; false for a bad list line (status 8):
// one without its line end, or without a message number.
bool parse_list_line(Bytes line, SortRecord* record) {
  if (!strip_line_end(&line) || !read_number(line, record->number)) return false;
  copy_columns(line, LEAD_COLUMN, record->lead);
  copy_columns(line, FROM_COLUMN, record->from);
  copy_columns(line, SUBJECT_COLUMN, record->subject);
  return true;
}

// The folded bytes of a record, from |start| on, compared as compare_records
// compares them.
int compare_from(const SortRecord& a, const SortRecord& b, size_t start) {
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = start; i < SORT_RECORD_SIZE; i++) {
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
static_assert(8 * (KEY_WORDS - 1) + 16 <= SORT_RECORD_SIZE, "key_word reads 16 bytes");

uint64_t key_word(const SortRecord* record, size_t i) {
  unsigned char folded[16];
  fold16(reinterpret_cast<const unsigned char*>(record) + 8 * i, folded);
  return big_endian64(folded);
}

// What the sort moves: a record and the one word of its key that is being
// compared. Entries of 16 bytes touch far less fresh memory than whole keys
// would, and the record is read again only when the sort goes a word deeper.
struct SortEntry {
  uint64_t word;
  SortRecord* record;
};

void load_words(SortEntry* entries, size_t count, size_t depth) {
  for (size_t i = 0; i < count; i++) entries[i].word = key_word(entries[i].record, depth);
}

// Entries that agree in the first |depth| words of their keys, compared
// from there; their words are word |depth|.
bool entry_less(const SortEntry& a, const SortEntry& b, size_t depth) {
  if (depth >= KEY_WORDS) return compare_from(*a.record, *b.record, KEY_BYTES) < 0;
  if (a.word != b.word) return a.word < b.word;
  for (size_t i = depth + 1; i < KEY_WORDS; i++) {
    uint64_t x = key_word(a.record, i), y = key_word(b.record, i);
    if (x != y) return x < y;
  }
  return compare_from(*a.record, *b.record, KEY_BYTES) < 0;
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

// Bentley and Sedgewick's three-way radix quicksort, a key word at a time:
// |entries| agree in their first |depth| words and hold word |depth|. They
// are parted into those whose word is below, equal to and above a pivot's;
// the lower and upper parts are sorted the same way at this depth, the equal
// part at the next, once its entries hold their next word. |budget| bounds
// the partitions on the way from the whole table down to any part: where bad
// pivots use it up, std::sort takes over, so no input costs more than about
// n log n comparisons, plus one look at each word of each key.
void sort_entries(SortEntry* entries, size_t count, size_t depth, unsigned budget) {
  auto less = [&depth](const SortEntry& a, const SortEntry& b) { return entry_less(a, b, depth); };
  while (count > 1 && depth < KEY_WORDS) {
    if (count < FEW_KEYS || budget == 0) return std::sort(entries, entries + count, less);
    // A word that all the entries share needs no partition.
    uint64_t first = entries[0].word;
    size_t same = 1;
    while (same < count && entries[same].word == first) same++;
    if (same < count) {
      budget--;
      size_t below, above;
      partition(entries, count, pivot_word(entries, count), &below, &above);
      sort_entries(entries, below, depth, budget);
      sort_entries(entries + above, count - above, depth, budget);
      entries += below;
      count = above - below;
    }
    depth++;
    if (depth < KEY_WORDS) load_words(entries, count, depth);
  }
  // Entries whose keys are the same in all their words.
  if (count > 1) std::sort(entries, entries + count, less);
}

}  // namespace

bool allocate_record_store(uint64_t count, RecordStore* store) {
  if (count == 0 || count > MAX_STORE_RECORDS) return false;
  store->records.reset(static_cast<SortRecord*>(calloc(count, sizeof(SortRecord))));
  if (!store->records) return false;
  store->table.reserve(count);
  return true;
}

LoadResult load_records(LineReader* summary, Bytes index, uint32_t count, RecordStore* store,
                        Progress progress) {
  size_t index_records = index.size() / INDEX_RECORD_SIZE;
  for (uint32_t i = 0; i < count; i++) {
    SortRecord* record = &store->records[i];
    uint64_t number = summary->line_number();
    Bytes line;
    if (!summary->read(&line)) return {LoadResult::OUT_OF_LINES, number};
    if (!parse_list_line(line, record)) return {LoadResult::BAD_LINE, number};
    // The line is read before its record, so where both files end at the
    // same record it is the summary file that ran out.
    if (i >= index_records) return {LoadResult::OUT_OF_RECORDS, number};
    memcpy(record->index, index.data() + size_t{i} * INDEX_RECORD_SIZE, INDEX_RECORD_SIZE);
    store->table.push_back(record);
    if ((i + 1) % PROGRESS_INTERVAL == 0 && progress) progress(i + 1);
  }
  // A record cut off at the end of the index (a download broken off) has
  // lost its list line's partner: the pair is refused once the whole
  // records are read.
  if (index.size() % INDEX_RECORD_SIZE != 0)
    return {LoadResult::OUT_OF_RECORDS, summary->line_number()};
  return {LoadResult::LOADED, 0};
}

// The one order of the program. sort_records reaches it without calling
// this for every pair: the records are sorted by the words of their keys,
// their first 64 bytes folded, a word at a time, and records whose words are
// all the same are ordered by compare_from over the rest of the record. That
// is this order: where this finds the first folded byte in which two records
// differ, the words differ first in that byte too, the same way, or agree and
// leave that byte to compare_from; where this calls two records equal from a
// byte 0 that both hold on, any order of the two is allowed, and the words
// may order them by what follows.
int compare_records(const SortRecord& a, const SortRecord& b) {
  return compare_from(a, b, 0);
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
  size_t count = store->table.size();
  auto entries = std::make_unique_for_overwrite<SortEntry[]>(count);
  for (size_t i = 0; i < count; i++) entries[i] = {key_word(store->table[i], 0), store->table[i]};
  sort_entries(entries.get(), count, 0, 2 * std::bit_width(count));
  for (size_t i = 0; i < count; i++) store->table[i] = entries[i].record;
}
