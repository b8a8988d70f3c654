#include "rewrite.h"

#include <cstddef>
#include <cstring>

#include "console.h"

namespace {

constexpr size_t NUMBER_WIDTH = 5;
constexpr size_t SUBJECT_COLUMN = 52;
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
  size_t size = strlen(text);
  memcpy(out, text, size);
  return out + size;
}

// The number is read back from its own five characters alone: the from field
// that follows them may begin with digits too.
uint16_t record_number(const SortRecord& record) {
  size_t i = 0;
  while (i < NUMBER_WIDTH && record.number[i] == ' ') i++;
  uint32_t value = 0;
  for (; i < NUMBER_WIDTH && record.number[i] >= '0' && record.number[i] <= '9'; i++)
    value = value * 10 + static_cast<uint32_t>(record.number[i] - '0');
  return static_cast<uint16_t>(value);
}

char* put_number(char* out, uint16_t number) {
  char digits[NUMBER_WIDTH];
  size_t count = 0;
  do {
    digits[NUMBER_WIDTH - 1 - count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  memcpy(out, digits + NUMBER_WIDTH - count, count);
  memset(out + count, ' ', NUMBER_WIDTH - count);
  return out + NUMBER_WIDTH;
}

unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c;
}

// Subjects are the same when they agree over their 25 characters with a-z
// counted as A-Z, up to the first NUL that both hold.
bool same_subject(const char* a, const char* b) {
  for (size_t i = 0; i < SUBJECT_WIDTH; i++) {
    auto x = upper(static_cast<unsigned char>(a[i]));
    auto y = upper(static_cast<unsigned char>(b[i]));
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

constexpr char NO_SUBJECT[SUBJECT_WIDTH] = {};

}  // namespace

size_t format_list_line(const SortRecord& record, char* line) {
  bool has_nul = memchr(&record, '\0', offsetof(SortRecord, index)) != nullptr;
  char* out = put_number(line, record_number(record));
  out = put_text(out, " ");
  out = put_field<sizeof record.lead>(out, record.lead, has_nul);
  out = put_text(out, " From: ");
  out = put_field<sizeof record.from>(out, record.from, has_nul);
  out = put_text(out, " Subj: ");
  out = put_field<SUBJECT_WIDTH>(out, record.subject, has_nul);
  // Only the subject's trailing blanks go: the blank after "Subj:" stays.
  while (out > line + SUBJECT_COLUMN && out[-1] == ' ') out--;
  out = put_text(out, "\r\n");
  return static_cast<size_t>(out - line);
}

void write_records(RecordStore* store, std::vector<unsigned char>* list,
                   std::vector<unsigned char>* index) {
  // Each line is formatted where it goes in the new list, which has room for
  // the longest line at every place.
  list->resize(size_t{store->count} * (LINE_BUFFER_SIZE - 2));
  index->resize(size_t{store->count} * INDEX_RECORD_SIZE);
  char* line = reinterpret_cast<char*>(list->data());
  unsigned char* index_record = index->data();
  const char* previous_subject = NO_SUBJECT;
  uint16_t link = 0;
  for (uint32_t j = 0; j < store->count; j++) {
    SortRecord* record = store->table[j];
    line += format_list_line(*record, line);
    if (!same_subject(record->subject, previous_subject)) link = 0;
    record->index[THREAD_LINK_OFFSET] = static_cast<unsigned char>(link & 0xFF);
    record->index[THREAD_LINK_OFFSET + 1] = static_cast<unsigned char>(link >> 8);
    memcpy(index_record, record->index, INDEX_RECORD_SIZE);
    index_record += INDEX_RECORD_SIZE;
    previous_subject = record->subject;
    link = record_number(*record);
    if ((j + 1) % PROGRESS_INTERVAL == 0) say(RECORDS_WRITTEN);
  }
  list->resize(static_cast<size_t>(line - reinterpret_cast<char*>(list->data())));
}

bool rewrite_mailbag(FileOps& ops, const Mailbag& mailbag, size_t list_start, RecordStore* store,
                     ReplaceError* error) {
  say(REWRITING);
  std::vector<unsigned char> list;
  std::vector<unsigned char> index;
  write_records(store, &list, &index);
  Bytes preamble = Bytes(mailbag.summary).first(list_start);
  return replace_mailbag(ops, mailbag, {preamble, Bytes(list)}, Bytes(index), error);
}
