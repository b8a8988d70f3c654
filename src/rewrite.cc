#include "rewrite.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "bytes.h"
#include "console.h"

namespace {

constexpr size_t NUMBER_WIDTH = sizeof SortRecord::number;
constexpr size_t SUBJECT_WIDTH = sizeof SortRecord::subject;
constexpr size_t SUBJECT_COLUMN = 52;

// The message number, read from its own five characters alone: the from
// field that follows them may begin with digits too.
uint16_t number_value(const SortRecord& record) {
  unsigned value = 0;
  for (char c : record.number)
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<unsigned>(c - '0');
  return static_cast<uint16_t>(value);
}

// The number in decimal, left-aligned and blank-filled to five columns, as
// "%-5u" writes it.
char* put_number(char* out, uint16_t number) {
  char digits[NUMBER_WIDTH];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  for (size_t i = 0; i < NUMBER_WIDTH; i++) out[i] = i < count ? digits[count - 1 - i] : ' ';
  return out + NUMBER_WIDTH;
}

// A text field gives at most its width of characters, fewer where a NUL ends
// its text, and blanks fill it to its width (as "%-10.10s" does). Most
// records hold no NUL at all: their fields are copied whole.
char* put_field(char* out, const char* field, size_t width, bool has_nul) {
  size_t text = has_nul ? strnlen(field, width) : width;
  memcpy(out, field, text);
  memset(out + text, ' ', width - text);
  return out + width;
}

char* put_text(char* out, const char* text) {
  return std::copy_n(text, strlen(text), out);
}

// Subjects are the same when they agree over their 25 characters with a-z
// counted as A-Z (or A-Z as a-z: only equality counts), up to the first NUL,
// which must then stand in both. Neighbours in one thread are mostly written
// alike.
bool same_subject(const char* a, const char* b) {
  if (memcmp(a, b, SUBJECT_WIDTH) == 0 && !memchr(a, '\0', SUBJECT_WIDTH)) return true;
  for (size_t i = 0; i < SUBJECT_WIDTH; i++) {
    unsigned char x = fold(static_cast<unsigned char>(a[i]));
    if (x != fold(static_cast<unsigned char>(b[i]))) return false;
    if (x == 0) return true;
  }
  return true;
}

// Formats the line into |line|; returns its length.
size_t format_line(const SortRecord& record, uint16_t number, char* line) {
  bool has_nul = memchr(&record, '\0', offsetof(SortRecord, index)) != nullptr;
  char* out = put_number(line, number);
  out = put_text(out, " ");
  out = put_field(out, record.lead, sizeof record.lead, has_nul);
  out = put_text(out, " From: ");
  out = put_field(out, record.from, sizeof record.from, has_nul);
  out = put_text(out, " Subj: ");
  out = put_field(out, record.subject, SUBJECT_WIDTH, has_nul);
  // Only the subject's trailing blanks go: the blank after "Subj:", in the
  // column just before it, stays.
  while (out > line + SUBJECT_COLUMN && out[-1] == ' ') out--;
  out = put_text(out, "\r\n");
  return static_cast<size_t>(out - line);
}

}  // namespace

size_t format_list_line(const SortRecord& record, char* line) {
  return format_line(record, number_value(record), line);
}

void write_records(RecordStore* store, Buffer* list, Buffer* index) {
  say(REWRITING);
  size_t count = store->table.size();
  // Each line is formatted where it goes in the new list, which has room for
  // the longest line at every place.
  list->data = std::make_unique_for_overwrite<unsigned char[]>(count * (LINE_BUFFER_SIZE - 2));
  index->size = count * INDEX_RECORD_SIZE;
  index->data = std::make_unique_for_overwrite<unsigned char[]>(index->size);
  char* line = reinterpret_cast<char*>(list->data.get());
  const SortRecord* previous = nullptr;
  uint16_t previous_number = 0;
  for (size_t j = 0; j < count; j++) {
    SortRecord* record = store->table[j];
    uint16_t number = number_value(*record);
    line += format_line(*record, number, line);
    // The first record has no link, and only the subject decides the others.
    uint16_t link = 0;
    if (previous && same_subject(record->subject, previous->subject)) link = previous_number;
    record->index[THREAD_LINK_OFFSET] = static_cast<unsigned char>(link & 0xFF);
    record->index[THREAD_LINK_OFFSET + 1] = static_cast<unsigned char>(link >> 8);
    memcpy(index->data.get() + j * INDEX_RECORD_SIZE, record->index, INDEX_RECORD_SIZE);
    previous = record;
    previous_number = number;
    if ((j + 1) % PROGRESS_INTERVAL == 0) say(RECORDS_WRITTEN);
  }
  list->size = static_cast<size_t>(line - reinterpret_cast<char*>(list->data.get()));
}
