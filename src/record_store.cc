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

// Copies |size| bytes, at most 32, with two copies of a fixed size that may
// overlap: a call to memcpy costs more than the copy itself.
void copy_short(char* to, const unsigned char* from, size_t size) {
  if (size >= 16) {
    memcpy(to, from, 16);
    memcpy(to + size - 16, from + size - 16, 16);
  } else if (size >= 8) {
    memcpy(to, from, 8);
    memcpy(to + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    memcpy(to, from, 4);
    memcpy(to + size - 4, from + size - 4, 4);
  } else {
    for (size_t i = 0; i < size; i++) to[i] = static_cast<char>(from[i]);
  }
}

// Copies the columns from |column| on into |field|; columns beyond the end
// of a short line count as blanks, and nothing beyond the line is read.
template <size_t WIDTH>
void copy_columns(Bytes line, size_t column, char (&field)[WIDTH]) {
  static_assert(WIDTH <= 32);
  memset(field, ' ', WIDTH);
  if (line.size() > column)
    copy_short(field, line.data() + column, std::min(WIDTH, line.size() - column));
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

// Most lists write the number as "%-5u" does: its digits from column 0, the
// first of them no 0 unless it stands alone. Eight bytes then tell the number
// at once, and the digits move right by whole bytes. Anything else, and a
// number that might be too large, takes the general path.
bool read_plain_number(Bytes line, SortRecord* record) {
  if (line.size() < 8) return false;
  uint64_t word = load_word(line.data());
  uint64_t offset = word ^ (ONES * '0');  // the digits become 0 to 9
  // The high bit of each byte that is no digit: one whose low seven bits
  // reach 10, or one of 128 and above.
  uint64_t not_digit = (((offset & ~HIGHS) + ONES * (0x80 - 10)) | offset) & HIGHS;
  size_t count = not_digit ? static_cast<size_t>(__builtin_ctzll(not_digit)) / 8 : 8;
  constexpr size_t WIDTH = sizeof SortRecord::number;
  if (count - 1 >= WIDTH || (count > 1 && line[0] == '0')) return false;
  // The five digits read as one big-endian number order as the value does.
  if (count == WIDTH && __builtin_bswap64(word) >> 24 > 0x3635353335) return false;  // "65535"
  // The digits go to the end of the field, blanks fill its start.
  constexpr uint64_t BLANKS = 0x2020202020;
  uint64_t filled = (word << (64 - 8 * count)) >> (64 - 8 * WIDTH) | BLANKS >> (8 * count);
  // All eight bytes go into the record at once: the three behind the number
  // are the start of the from field, which is filled after it.
  memcpy(reinterpret_cast<unsigned char*>(record) + offsetof(SortRecord, number), &filled,
         sizeof filled);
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
  if (!strip_line_end(&line)) return false;
  if (!read_plain_number(line, record) && !read_number(line, record->number)) return false;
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

constexpr size_t KEY_BYTES = offsetof(SortRecord, from);
constexpr size_t THREAD_BYTES = offsetof(SortRecord, number);  // lead and subject

// A record's lead, subject and number folded, the bytes in their order, so
// that comparing keys as byte strings orders the records as compare_records
// does over those bytes. The key need not stop at a byte 0: records that
// compare_records counts as equal from there may come out in either order,
// and folded bytes never order two records against it.
struct SortKey {
  unsigned char folded[KEY_BYTES];
  SortRecord* record;
};

void make_key(SortRecord& record, SortKey* key) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  // Three blocks of sixteen cover the forty bytes; the last two overlap.
  fold16(bytes, key->folded);
  fold16(bytes + 16, key->folded + 16);
  fold16(bytes + KEY_BYTES - 16, key->folded + KEY_BYTES - 16);
  key->record = &record;
}

}  // namespace

bool allocate_record_store(uint64_t count, RecordStore* store) {
  uint64_t size = count * SORT_RECORD_SIZE;
  if (size == 0 || size >= MAX_STORE_BYTES) return false;
  store->records.reset(static_cast<SortRecord*>(calloc(count, sizeof(SortRecord))));
  if (!store->records) return false;
  store->count = static_cast<uint32_t>(count);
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

LoadResult load_records(LineReader* summary, Bytes index, RecordStore* store) {
  LineReader& reader = *summary;
  SortRecord* records = store->records.get();
  uint32_t count = store->count;
  size_t index_records = index.size() / INDEX_RECORD_SIZE;
  LoadResult result{LoadResult::LOADED, 0};
  uint32_t to_progress = PROGRESS_INTERVAL;  // records until the next progress text
  for (uint32_t i = 0; i < count; i++) {
    SortRecord* record = &records[i];
    Bytes line;
    if (!reader.read(&line)) {
      result = {LoadResult::OUT_OF_LINES, i + 1};
      break;
    }
    if (!fill_record(line, record)) {
      result = {LoadResult::BAD_LINE, i + 1};
      break;
    }
    // The line is read before its record, so where both files end at the
    // same record it is the summary file that ran out.
    if (index_records <= i) {
      result = {LoadResult::OUT_OF_RECORDS, i + 1};
      break;
    }
    memcpy(record->index, index.data() + size_t{i} * INDEX_RECORD_SIZE, INDEX_RECORD_SIZE);
    store->table.push_back(record);
    if (--to_progress == 0) {
      say_count(RECORDS_READ, i + 1);
      to_progress = PROGRESS_INTERVAL;
    }
  }
  // A record cut off at the end of the index (a download broken off) has
  // lost its list line's partner: the pair is refused once the whole
  // records are read.
  if (result.outcome == LoadResult::LOADED && index.size() % INDEX_RECORD_SIZE != 0)
    result = {LoadResult::OUT_OF_RECORDS, count + 1};
  return result;
}

int compare_records(const SortRecord& a, const SortRecord& b) {
  return compare_from(a, b, 0);
}

namespace {

// The eight key bytes from |at| as one big-endian word, so that comparing
// words compares the bytes in order.
uint64_t key_word(const SortKey* key, size_t at) {
  return __builtin_bswap64(load_word(key->folded + at));
}

// Keys that agree in their first |depth| bytes, in order from there.
bool key_less(const SortKey* a, const SortKey* b, size_t depth) {
  for (size_t at = depth; at < KEY_BYTES; at += 8) {
    at = std::min(at, KEY_BYTES - 8);  // bytes before |depth| are equal anyway
    uint64_t x = key_word(a, at), y = key_word(b, at);
    if (x != y) return x < y;
  }
  return compare_from(*a->record, *b->record, KEY_BYTES) < 0;
}

// The first byte, from |depth| on, in which the keys do not all agree;
// KEY_BYTES where they agree in all. Eight bytes are compared at a time.
size_t first_difference(SortKey* const* keys, size_t count, size_t depth) {
  for (size_t at = depth; at < KEY_BYTES; at += 8) {
    at = std::min(at, KEY_BYTES - 8);
    uint64_t first = load_word(keys[0]->folded + at);
    uint64_t differ = 0;
    // Most groups differ in their very first byte: no need to look further.
    uint64_t enough = uint64_t{0xFF} << (8 * (std::max(depth, at) - at));
    for (size_t i = 1; i < count && (differ & enough) == 0; i++)
      differ |= load_word(keys[i]->folded + at) ^ first;
    // The first byte in memory is the lowest in the word.
    if (differ != 0) return std::max(depth, at + static_cast<size_t>(__builtin_ctzll(differ)) / 8);
  }
  return KEY_BYTES;
}

// Below this many keys, sorting them by insertion beats another pass.
constexpr size_t FEW_KEYS = 16;

// Sorts few keys that agree in their first |depth| bytes. Each carries the
// eight bytes from there as one big-endian word, so that most comparisons
// are one comparison of words.
void sort_few_keys(SortKey** keys, SortKey** out, size_t count, size_t depth) {
  struct Entry {
    uint64_t next8;
    SortKey* key;
  };
  size_t at = std::min(depth, KEY_BYTES - 8);  // the keys agree before |depth|
  Entry entries[FEW_KEYS];
  for (size_t i = 0; i < count; i++) entries[i] = {key_word(keys[i], at), keys[i]};
  for (size_t i = 1; i < count; i++) {
    Entry entry = entries[i];
    size_t j = i;
    for (; j > 0; j--) {
      const Entry& before = entries[j - 1];
      if (before.next8 < entry.next8) break;
      if (before.next8 == entry.next8 && !key_less(entry.key, before.key, at + 8)) break;
      entries[j] = before;
    }
    entries[j] = entry;
  }
  for (size_t i = 0; i < count; i++) out[i] = entries[i].key;
}

// Sorts the few keys of one thread, which mostly differ in their numbers,
// by insertion. Most threads hold one to three records: for them the
// entries that sort_few_keys builds first cost more than they save.
void sort_thread(SortKey** keys, size_t count) {
  for (size_t i = 1; i < count; i++) {
    SortKey* key = keys[i];
    size_t j = i;
    uint64_t number = key_word(key, KEY_BYTES - 8);  // the subject's last three bytes are equal
    for (; j > 0; j--) {
      uint64_t before = key_word(keys[j - 1], KEY_BYTES - 8);
      if (before < number) break;
      if (before == number && !key_less(key, keys[j - 1], KEY_BYTES)) break;
      keys[j] = keys[j - 1];
    }
    keys[j] = key;
  }
}

// Sorts keys that agree in their first |depth| bytes: they are spread by
// the first byte in which they differ into |spare|, and each group that
// shares it is sorted the same way, from there back into |keys|. So that
// nothing is copied back, the sorted keys end in |spare| where |to_spare|.
void sort_keys(SortKey** keys, SortKey** spare, size_t count, size_t depth, bool to_spare) {
  SortKey** out = to_spare ? spare : keys;
  if (count < FEW_KEYS) return sort_few_keys(keys, out, count, depth);
  depth = first_difference(keys, count, depth);
  if (depth == KEY_BYTES) {
    std::sort(keys, keys + count,
              [](const SortKey* a, const SortKey* b) { return key_less(a, b, KEY_BYTES); });
    if (to_spare) std::copy_n(keys, count, spare);
    return;
  }
  uint32_t start[257] = {};
  unsigned low = 255, high = 0;
  for (size_t i = 0; i < count; i++) {
    unsigned byte = keys[i]->folded[depth];
    start[byte + 1]++;
    low = std::min(low, byte);
    high = std::max(high, byte);
  }
  for (unsigned b = low + 1; b <= high + 1; b++) start[b] += start[b - 1];
  uint32_t next[256];
  std::copy(start + low, start + high + 1, next + low);
  for (size_t i = 0; i < count; i++) spare[next[keys[i]->folded[depth]]++] = keys[i];
  for (unsigned b = low; b <= high; b++) {
    size_t first = start[b], size = start[b + 1] - first;
    if (size == 1)
      out[first] = spare[first];
    else if (size > 1)
      sort_keys(spare + first, keys + first, size, depth + 1, !to_spare);
  }
}

// The key bytes that make a thread, as the sort sees it: lead and subject,
// the first 35 bytes.
constexpr uint64_t LAST_THREAD_BYTES = 0xFFFFFF;  // of the word at 32

uint64_t thread_hash(const SortKey& key) {
  const unsigned char* k = key.folded;
  uint64_t last = load_word(k + 32) & LAST_THREAD_BYTES;
  uint64_t h = (load_word(k) + (load_word(k + 8) << 1) + (load_word(k + 16) << 2) +
                (load_word(k + 24) << 3) + last) *
               0x9E3779B97F4A7C15ULL;
  return h >> 40;
}

bool same_thread(const SortKey& a, const SortKey& b) {
  return same16(a.folded, b.folded) && same16(a.folded + 16, b.folded + 16) &&
         ((load_word(a.folded + 32) ^ load_word(b.folded + 32)) & LAST_THREAD_BYTES) == 0;
}
static_assert(THREAD_BYTES == 35);
static_assert(MAX_STORE_BYTES / SORT_RECORD_SIZE < UINT16_MAX);

// The records of a mailbag grouped by thread, each thread's records chained
// in load order. Threads are found through a table of slots, each holding a
// thread's number plus one, or 0 where it is free; a store holds fewer
// threads than 16 bits can number.
class Threads {
 public:
  static constexpr uint32_t END = UINT32_MAX;

  Threads(const SortKey* keys, uint32_t count) : keys_(keys) {
    while (slot_count_ < 2 * size_t{count}) slot_count_ *= 2;
    slots_ = std::make_unique<uint16_t[]>(slot_count_);
    first_ = std::make_unique_for_overwrite<uint32_t[]>(count);
    last_ = std::make_unique_for_overwrite<uint32_t[]>(count);
    next_ = std::make_unique_for_overwrite<uint32_t[]>(count);
    for (uint32_t i = 0; i < count; i++) add(i);
  }
  uint32_t count() const { return count_; }
  /// The first record of |thread|, and the one after |record| in its thread.
  uint32_t first(uint32_t thread) const { return first_[thread]; }
  uint32_t next(uint32_t record) const { return next_[record]; }

 private:
  void add(uint32_t record) {
    const SortKey& key = keys_[record];
    next_[record] = END;
    size_t mask = slot_count_ - 1;
    for (size_t slot = thread_hash(key) & mask;; slot = (slot + 1) & mask) {
      uint32_t t = slots_[slot] - 1u;
      if (slots_[slot] == 0) {
        first_[count_] = last_[count_] = record;
        slots_[slot] = static_cast<uint16_t>(++count_);
        return;
      }
      if (same_thread(keys_[first_[t]], key)) {
        next_[last_[t]] = record;
        last_[t] = record;
        return;
      }
    }
  }

  const SortKey* keys_;
  size_t slot_count_ = 16;
  std::unique_ptr<uint16_t[]> slots_;
  std::unique_ptr<uint32_t[]> first_, last_, next_;
  uint32_t count_ = 0;
};

}  // namespace

// The sort works on keys made once per record instead of folding the same
// bytes at every comparison. Keys cover lead, subject and number; records
// that agree in all three are compared on from there. A mailbag holds
// threads of several messages, so the records are first grouped by thread:
// the threads are sorted by their first record's key, and then the records
// of each thread among themselves.
void sort_records(RecordStore* store) {
  uint32_t count = store->count;
  auto keys = std::make_unique_for_overwrite<SortKey[]>(count);
  for (uint32_t i = 0; i < count; i++) make_key(*store->table[i], &keys[i]);
  Threads threads(keys.get(), count);
  auto firsts = std::make_unique_for_overwrite<SortKey*[]>(count);
  auto sorted = std::make_unique_for_overwrite<SortKey*[]>(count);
  auto spare = std::make_unique_for_overwrite<SortKey*[]>(count);
  for (uint32_t t = 0; t < threads.count(); t++) firsts[t] = &keys[threads.first(t)];
  sort_keys(firsts.get(), spare.get(), threads.count(), 0, false);
  // Each thread in turn, its records in order.
  uint32_t end = 0;
  for (uint32_t t = 0; t < threads.count(); t++) {
    uint32_t begin = end;
    for (auto i = static_cast<uint32_t>(firsts[t] - keys.get()); i != Threads::END;
         i = threads.next(i))
      sorted[end++] = &keys[i];
    if (end - begin >= FEW_KEYS)
      sort_keys(sorted.get() + begin, spare.get() + begin, end - begin, THREAD_BYTES, false);
    else
      sort_thread(sorted.get() + begin, end - begin);
  }
  for (uint32_t i = 0; i < count; i++) store->table[i] = sorted[i]->record;
}
