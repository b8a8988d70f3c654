#include "record_store.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "console.h"

namespace {

constexpr size_t LEAD_COLUMN = 6;
constexpr size_t FROM_COLUMN = 23;
constexpr size_t SUBJECT_COLUMN = 52;
constexpr uint32_t MAX_NUMBER = 65535;

// A list line without its line end: the LF and a CR just before it. A line
// that filled a whole read without reaching its LF is longer than any list
// line can be.
bool strip_line_end(Bytes* line) {
  if (line->empty() || line->back() != '\n') return line->size() < LINE_BUFFER_SIZE - 1;
  *line = line->first(line->size() - 1);
  if (!line->empty() && line->back() == '\r') *line = line->first(line->size() - 1);
  return true;
}

// Copies the columns from |column| on into |field|, |width| characters;
// columns beyond the end of a short line count as blanks, and nothing beyond
// the line is read.
void copy_columns(Bytes line, size_t column, char* field, size_t width) {
  size_t present = line.size() > column ? std::min(width, line.size() - column) : 0;
  memcpy(field, line.data() + column, present);
  memset(field + present, ' ', width - present);
}

bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The number at the start of the line, whether aligned left or right, into
// |field| as "%5u" writes it: right-aligned, blank-filled. Blanks and one
// plus sign may stand before the digits; no digits, and a number above
// 65535, are refused.
bool read_number(Bytes line, char (&field)[5]) {
  size_t at = 0;
  while (at < line.size() && is_space(line[at])) at++;
  if (at < line.size() && line[at] == '+') at++;
  size_t digits = 0;
  uint32_t value = 0;
  for (; at < line.size() && is_digit(line[at]); at++, digits++) {
    value = value * 10 + (line[at] - '0');
    if (value > MAX_NUMBER) return false;
  }
  if (digits == 0) return false;
  size_t end = sizeof field;
  memset(field, ' ', end);
  do {
    field[--end] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return true;
}

bool fill_record(Bytes line, SortRecord* record) {
  if (!strip_line_end(&line) || !read_number(line, record->number)) return false;
  if (line.size() >= SUBJECT_COLUMN) {
    // Every column before the subject is there: copies of a fixed size.
    memcpy(record->lead, line.data() + LEAD_COLUMN, sizeof record->lead);
    memcpy(record->from, line.data() + FROM_COLUMN, sizeof record->from);
  } else {
    copy_columns(line, LEAD_COLUMN, record->lead, sizeof record->lead);
    copy_columns(line, FROM_COLUMN, record->from, sizeof record->from);
  }
  copy_columns(line, SUBJECT_COLUMN, record->subject, sizeof record->subject);
  return true;
}

// A record folded once, for the sort: its 74 bytes, with A-Z as a-z and
// zeros behind them, as ten words whose first byte is the highest.
constexpr size_t KEY_WORDS = 10;
struct SortKey {
  uint64_t words[KEY_WORDS];
  SortRecord* record;
};

void make_key(SortRecord* record, SortKey* key) {
  unsigned char folded[KEY_WORDS * 8] = {};
  memcpy(folded, record, sizeof *record);
  for (size_t at = 0; at < sizeof folded; at += 16) fold16(folded + at, folded + at);
  for (size_t i = 0; i < KEY_WORDS; i++) key->words[i] = big_endian64(folded + 8 * i);
  key->record = record;
}

bool key_less(const SortKey& a, const SortKey& b) {
  for (size_t i = 0; i < KEY_WORDS; i++)
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
  return false;
}

}  // namespace

bool allocate_record_store(uint64_t count, RecordStore* store) {
  uint64_t size = count * SORT_RECORD_SIZE;
  if (size == 0 || size >= MAX_STORE_BYTES) return false;
  store->records.reset(static_cast<SortRecord*>(calloc(count, sizeof(SortRecord))));
  if (!store->records) return false;
  store->table.reserve(count);
  return true;
}

uint64_t available_memory() {
  FILE* meminfo = fopen("/proc/meminfo", "re");
  if (!meminfo) return 0;
  char line[128];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, meminfo))
    found = sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
  fclose(meminfo);
  return found ? kib * 1024 : 0;
}

LoadResult load_records(LineReader* summary, Bytes index, uint32_t count, RecordStore* store) {
  size_t index_records = index.size() / INDEX_RECORD_SIZE;
  for (uint32_t i = 0; i < count; i++) {
    SortRecord* record = &store->records[i];
    // Lines are numbered as an editor numbers them: by their LFs, from the
    // start of the file.
    uint64_t number = summary->lines() + 1;
    Bytes line;
    if (!summary->read(&line)) return {LoadResult::OUT_OF_LINES, number};
    if (!fill_record(line, record)) return {LoadResult::BAD_LINE, number};
    // The line is read before its record, so where both files end at the
    // same record it is the summary file that ran out.
    if (i >= index_records) return {LoadResult::OUT_OF_RECORDS, number};
    memcpy(record->index, index.data() + size_t{i} * INDEX_RECORD_SIZE, INDEX_RECORD_SIZE);
    store->table.push_back(record);
    if ((i + 1) % PROGRESS_INTERVAL == 0) say(RECORDS_READ, static_cast<int>(i + 1));
  }
  // A record cut off at the end of the index (a download broken off) has
  // lost its list line's partner: the pair is refused once the whole
  // records are read.
  if (index.size() % INDEX_RECORD_SIZE != 0)
    return {LoadResult::OUT_OF_RECORDS, summary->lines() + 1};
  return {LoadResult::LOADED, 0};
}

int compare_records(const SortRecord& a, const SortRecord& b) {
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  for (size_t i = 0; i < SORT_RECORD_SIZE; i++) {
    int d = fold(x[i]) - fold(y[i]);
    if (d != 0) return d;
    // Records compare as strings: equal from the first byte 0 that both hold.
    if (x[i] == 0) return 0;
  }
  return 0;
}

// Each record is folded once into a key, and the keys are sorted as arrays
// of bytes (std::sort: at most about n log n comparisons of at most ten
// words each, whatever the input). This is compare_records' order: where
// compare_records finds the first folded byte in which two records differ,
// the keys differ first in that byte too, the same way; where it calls two
// records equal from a byte 0 that both hold on, any order of the two is
// allowed, and the keys may order them by what follows.
void sort_records(RecordStore* store) {
  size_t count = store->table.size();
  std::vector<SortKey> keys(count);
  std::vector<const SortKey*> order(count);
  for (size_t i = 0; i < count; i++) {
    make_key(store->table[i], &keys[i]);
    order[i] = &keys[i];
  }
  // The keys stay where they are; only references to them move.
  std::sort(order.begin(), order.end(),
            [](const SortKey* a, const SortKey* b) { return key_less(*a, *b); });
  for (size_t i = 0; i < count; i++) store->table[i] = order[i]->record;
}
