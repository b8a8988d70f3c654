#include "rewrite.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "console.h"

namespace {

constexpr size_t NUMBER_WIDTH = 5;
constexpr size_t SUBJECT_WIDTH = sizeof SortRecord::subject;

// A text field gives at most its width of characters, fewer where a NUL ends
// its text, and blanks fill it to its width.
template <size_t WIDTH>
char* put_field(char* out, const char* field, bool has_nul) {
  memcpy(out, field, WIDTH);
  if (has_nul) {
    size_t text = strnlen(field, WIDTH);
    memset(out + text, ' ', WIDTH - text);
  }
  return out + WIDTH;
}

char* put_text(char* out, const char* text) {
  return std::copy_n(text, strlen(text), out);
}

constexpr uint64_t NUMBER_FIELD = (uint64_t{1} << (8 * NUMBER_WIDTH)) - 1;

// The number is read back from its own five characters alone (the from field
// that follows them may begin with digits too) and written left-aligned, with
// the blank that follows it. The field holds it as "%5u" writes it, so its
// digits moved left by its leading blanks are what "%-5u" writes.
char* put_number(char* out, const SortRecord& record) {
  constexpr uint64_t BLANKS = ONES * ' ' & NUMBER_FIELD;
  uint64_t field = load_word(record.number) & NUMBER_FIELD;
  // The first byte in memory is the lowest in the word, and only the blanks
  // vanish from field ^ BLANKS.
  uint64_t marks = (field ^ BLANKS) | uint64_t{1} << (8 * NUMBER_WIDTH);
  auto blanks = static_cast<size_t>(__builtin_ctzll(marks)) / 8;
  // Eight characters go out: the digits, then blanks to the end of the word,
  // the one between the number and the lead included; the lead is written
  // over the last two.
  uint64_t moved = field >> (8 * blanks) | (ONES * ' ') << (8 * (NUMBER_WIDTH - blanks));
  memcpy(out, &moved, sizeof moved);
  return out + NUMBER_WIDTH + 1;
}

// The value of the number field, with the leading blanks as leading zeros (a
// blank's low four bits are 0): the five digits go to the end of an
// eight-digit word, which is summed up in pairs, then in fours, then whole.
uint16_t number_value(const SortRecord& record) {
  uint64_t digits = (load_word(record.number) & NUMBER_FIELD & (ONES * 0x0F))
                    << (8 * (8 - NUMBER_WIDTH));
  digits = (digits * (10 << 8 | 1)) >> 8;
  digits = ((digits & 0x00FF00FF00FF00FF) * (100 << 16 | 1)) >> 16;
  digits = ((digits & 0x0000FFFF0000FFFF) * (uint64_t{10000} << 32 | 1)) >> 32;
  return static_cast<uint16_t>(digits);
}

// Any NUL in the text fields: the 62 bytes before the index.
bool holds_nul(const SortRecord& record) {
  return has_zero_byte(reinterpret_cast<const unsigned char*>(&record),
                       offsetof(SortRecord, index));
}

// The length of the subject as written, without its trailing blanks: one bit
// for each of the 25 characters that is no blank, from two blocks of sixteen
// that overlap.
size_t trimmed_length(const char* subject) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(subject);
  constexpr unsigned ALL = 0xFFFF;
  uint32_t kept = (~byte_mask16(bytes, ' ') & ALL) |
                  (~byte_mask16(bytes + SUBJECT_WIDTH - 16, ' ') & ALL) << (SUBJECT_WIDTH - 16);
  return kept ? 32 - static_cast<size_t>(__builtin_clz(kept)) : 0;
}

bool same_subject_bytes(const char* a, const char* b) {
  for (size_t i = 0; i < SUBJECT_WIDTH; i++) {
    unsigned char x = fold(static_cast<unsigned char>(a[i]));
    if (x != fold(static_cast<unsigned char>(b[i]))) return false;
    if (x == 0) return true;
  }
  return true;
}

// Subjects are the same when they agree over their 25 characters with a-z
// counted as A-Z (or A-Z as a-z: only equality counts), up to the first NUL
// that both hold. Sixteen characters are compared at a time, in two blocks
// that overlap, first as they stand (neighbours in one thread are mostly
// written alike), then folded; subjects that differ somewhere can be the
// same only where one of them holds a NUL.
bool same_subject(const char* a, const char* b, bool nul_in_either) {
  constexpr size_t SECOND = SUBJECT_WIDTH - 16;
  if (same16(a, b) && same16(a + SECOND, b + SECOND)) return true;
  if (same_folded16(a, b) && same_folded16(a + SECOND, b + SECOND)) return true;
  return nul_in_either && same_subject_bytes(a, b);
}

// Formats the line into |line|; returns its length. Inlined into the loop
// over the records: the call would cost a sixth of it.
[[gnu::always_inline]] inline size_t format_line(const SortRecord& record, bool has_nul,
                                                 char* line) {
  char* out = put_number(line, record);
  out = put_field<sizeof record.lead>(out, record.lead, has_nul);
  out = put_text(out, " From: ");
  out = put_field<sizeof record.from>(out, record.from, has_nul);
  out = put_text(out, " Subj: ");
  put_field<SUBJECT_WIDTH>(out, record.subject, has_nul);
  // Only the subject's trailing blanks go: the blank after "Subj:" stays.
  out += trimmed_length(out);
  out = put_text(out, "\r\n");
  return static_cast<size_t>(out - line);
}

}  // namespace

size_t format_list_line(const SortRecord& record, char* line) {
  return format_line(record, holds_nul(record), line);
}

void write_records(RecordStore* store, Buffer* list, Buffer* index) {
  say(REWRITING);
  // Each line is formatted where it goes in the new list, which has room for
  // the longest line at every place.
  list->data =
      std::make_unique_for_overwrite<unsigned char[]>(store->count * (LINE_BUFFER_SIZE - 2));
  index->size = size_t{store->count} * INDEX_RECORD_SIZE;
  index->data = std::make_unique_for_overwrite<unsigned char[]>(index->size);
  char* line = reinterpret_cast<char*>(list->data.get());
  unsigned char* index_record = index->data.get();
  const SortRecord* previous = nullptr;
  bool previous_has_nul = false;
  // Locals, so that the stores into the lines need not reload them.
  SortRecord* const* table = store->table.data();
  uint32_t count = store->count;
  uint32_t to_progress = PROGRESS_INTERVAL;  // records until the next mark
  for (uint32_t j = 0; j < count; j++) {
    SortRecord* record = table[j];
    bool has_nul = holds_nul(*record);
    line += format_line(*record, has_nul, line);
    // The first record has no link, and only the subject decides the others.
    uint16_t link = 0;
    if (previous && same_subject(record->subject, previous->subject, has_nul || previous_has_nul))
      link = number_value(*previous);
    record->index[THREAD_LINK_OFFSET] = static_cast<unsigned char>(link & 0xFF);
    record->index[THREAD_LINK_OFFSET + 1] = static_cast<unsigned char>(link >> 8);
    memcpy(index_record, record->index, INDEX_RECORD_SIZE);
    index_record += INDEX_RECORD_SIZE;
    previous = record;
    previous_has_nul = has_nul;
    if (--to_progress == 0) {
      say(RECORDS_WRITTEN);
      to_progress = PROGRESS_INTERVAL;
    }
  }
  list->size = static_cast<size_t>(line - reinterpret_cast<char*>(list->data.get()));
}
