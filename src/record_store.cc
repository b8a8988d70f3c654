#include "record_store.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "console.h"

namespace {

constexpr size_t LEAD_COLUMN = 6;
constexpr size_t FROM_COLUMN = 23;
constexpr size_t SUBJECT_COLUMN = 52;
constexpr uint32_t MAX_NUMBER = 65535;

// Copies the columns from |column| on into |field|; columns beyond the end
// of a short line count as blanks, and nothing beyond the line is read.
template <size_t WIDTH>
void copy_columns(Bytes line, size_t column, char (&field)[WIDTH]) {
  memset(field, ' ', WIDTH);
  if (line.size() > column)
    memcpy(field, line.data() + column, std::min(WIDTH, line.size() - column));
}

bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The number at the start of the line, whether aligned left or right, into
// |field| as "%5u" writes it: right-aligned, without leading zeros.
bool read_number(Bytes line, char* field) {
  const unsigned char* at = line.data();
  const unsigned char* end = at + line.size();
  while (at < end && is_space(*at)) at++;
  if (at < end && *at == '+') at++;
  while (at + 1 < end && *at == '0' && is_digit(at[1])) at++;
  const unsigned char* digits = at;
  while (at < end && is_digit(*at)) at++;
  size_t count = static_cast<size_t>(at - digits);
  constexpr size_t WIDTH = sizeof SortRecord::number;  // 65535 has five digits
  if (count == 0 || count > WIDTH) return false;
  uint32_t value = 0;
  for (size_t k = 0; k < count; k++) value = value * 10 + (digits[k] - '0');
  if (value > MAX_NUMBER) return false;
  memset(field, ' ', WIDTH);
  for (size_t k = 0; k < count; k++) field[WIDTH - count + k] = static_cast<char>(digits[k]);
  return true;
}

// A list line without its line end: the LF and a CR just before it. A line
// that filled a whole read without reaching its LF is longer than any list
// line can be.
bool strip_line_end(Bytes* line) {
  if (line->empty() || line->back() != '\n') return line->size() < LINE_BUFFER_SIZE - 1;
  *line = line->first(line->size() - 1);
  if (!line->empty() && line->back() == '\r') *line = line->first(line->size() - 1);
  return true;
}

bool fill_record(Bytes line, SortRecord* record) {
  if (!strip_line_end(&line) || !read_number(line, record->number)) return false;
  if (line.size() >= SUBJECT_COLUMN) {
    // Every column before the subject is there.
    memcpy(record->lead, line.data() + LEAD_COLUMN, sizeof record->lead);
    memcpy(record->from, line.data() + FROM_COLUMN, sizeof record->from);
  } else {
    copy_columns(line, LEAD_COLUMN, record->lead);
    copy_columns(line, FROM_COLUMN, record->from);
  }
  copy_columns(line, SUBJECT_COLUMN, record->subject);
  return true;
}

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

constexpr size_t KEY_WORDS = 5;
constexpr size_t KEY_BYTES = KEY_WORDS * 8;
static_assert(KEY_BYTES == offsetof(SortRecord, from));

// The first KEY_BYTES bytes of a record folded, as big-endian words so that
// comparing words compares the bytes in order. The key need not stop at a
// byte 0: records that compare_records counts as equal from there may come
// out in either order, and folded bytes never order two records against it.
struct SortKey {
  uint64_t word[KEY_WORDS];
  SortRecord* record;
};

void make_key(SortRecord& record, SortKey* key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  for (size_t i = 0; i < KEY_WORDS; i++)
    key->word[i] = __builtin_bswap64(fold_word(load_word(bytes + 8 * i)));
  key->record = &record;
}

}  // namespace

bool allocate_record_store(uint64_t count, RecordStore* store) {
  uint64_t size = count * SORT_RECORD_SIZE;
  if (size == 0 || size >= MAX_STORE_BYTES) return false;
  store->records.reset(static_cast<SortRecord*>(calloc(count, sizeof(SortRecord))));
  if (!store->records) return false;
  store->count = static_cast<uint32_t>(count);
  store->table.assign(count, nullptr);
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

LoadResult load_records(LineReader* summary, Bytes index, RecordStore* store) {
  for (uint32_t i = 0; i < store->count; i++) {
    SortRecord* record = &store->records[i];
    Bytes line;
    if (!summary->read(&line)) return {LoadResult::OUT_OF_LINES, i + 1};
    if (!fill_record(line, record)) return {LoadResult::BAD_LINE, i + 1};
    // The line is read before its record, so where both files end at the
    // same record it is the summary file that ran out.
    if (index.size() / INDEX_RECORD_SIZE <= i) return {LoadResult::OUT_OF_RECORDS, i + 1};
    memcpy(record->index, index.data() + size_t{i} * INDEX_RECORD_SIZE, INDEX_RECORD_SIZE);
    store->table[i] = record;
    if ((i + 1) % PROGRESS_INTERVAL == 0) say_count(RECORDS_READ, i + 1);
  }
  return {LoadResult::LOADED, 0};
}

int compare_records(const SortRecord& a, const SortRecord& b) {
  return compare_from(a, b, 0);
}

// The sort compares keys made once per record instead of folding the same
// bytes at every comparison. Keys cover lead, subject and number; records
// that agree in all three are compared on from there. The first two words
// of each key travel with the entries that the sort moves.
void sort_records(RecordStore* store) {
  struct Entry {
    uint64_t word[2];
    const SortKey* key;
  };
  auto keys = std::make_unique_for_overwrite<SortKey[]>(store->count);
  auto entries = std::make_unique_for_overwrite<Entry[]>(store->count);
  for (uint32_t i = 0; i < store->count; i++) {
    make_key(*store->table[i], &keys[i]);
    entries[i] = {{keys[i].word[0], keys[i].word[1]}, &keys[i]};
  }
  std::sort(entries.get(), entries.get() + store->count, [](const Entry& a, const Entry& b) {
    if (a.word[0] != b.word[0]) return a.word[0] < b.word[0];
    if (a.word[1] != b.word[1]) return a.word[1] < b.word[1];
    for (size_t i = 2; i < KEY_WORDS; i++)
      if (a.key->word[i] != b.key->word[i]) return a.key->word[i] < b.key->word[i];
    return compare_from(*a.key->record, *b.key->record, KEY_BYTES) < 0;
  });
  for (uint32_t i = 0; i < store->count; i++) store->table[i] = entries[i].key->record;
}
