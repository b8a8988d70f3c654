#include "rewrite.h"

#include <cstddef>
#include <cstring>

#include "bytes.h"

namespace {

constexpr size_t NUMBER_WIDTH = sizeof SortRecord::number;
constexpr size_t SUBJECT_WIDTH = sizeof SortRecord::subject;
// How many records ahead the format pass asks for a line's bytes.
constexpr size_t PREFETCH_AHEAD = 12;

// The number left-aligned and blank-filled, as "%-5u" writes it.
void put_number(char* out, uint16_t number) {
  memset(out, ' ', NUMBER_WIDTH);
  size_t digits = number >= 10000  ? 5
                  : number >= 1000 ? 4
                  : number >= 100  ? 3
                  : number >= 10   ? 2
                                   : 1;
  for (size_t k = digits; k-- > 0; number /= 10) out[k] = static_cast<char>('0' + number % 10);
}

// A text field gives at most its width of characters, fewer where a NUL ends
// its text, and blanks fill it to its width (as "%-10.10s" does): the field
// written whole at |out| loses what stands from its first NUL on.
void blank_from_nul(char* out, size_t width) {
  size_t text = strnlen(out, width);
  memset(out + text, ' ', width - text);
}

using Subject = ListWriter::Subject;

void take_subject(const char* text, bool has_nul, Subject* subject) {
  subject->has_nul = has_nul;
  // Two blocks of sixteen that overlap cover the 25 characters.
  fold16(text, subject->folded);
  fold16(text + SUBJECT_WIDTH - 16, subject->folded + SUBJECT_WIDTH - 16);
}

// Subjects are the same when they agree over their 25 characters with a-z
// counted as A-Z (or A-Z as a-z: only equality counts), up to the first NUL,
// which must then stand in both.
bool same_subject(const Subject& a, const Subject& b) {
  if (!a.has_nul && !b.has_nul) return memcmp(a.folded, b.folded, SUBJECT_WIDTH) == 0;
  for (size_t i = 0; i < SUBJECT_WIDTH; i++) {
    if (a.folded[i] != b.folded[i]) return false;
    if (a.folded[i] == 0) return true;
  }
  return true;
}

constexpr char FROM_TEXT[] = " From: ";
constexpr char SUBJECT_TEXT[] = " Subj: ";
constexpr size_t LEAD_WIDTH = sizeof SortRecord::lead;
constexpr size_t FROM_WIDTH = sizeof SortRecord::from;
constexpr size_t FROM_TEXT_COLUMN = FROM_COLUMN - (sizeof FROM_TEXT - 1);
constexpr size_t SUBJECT_TEXT_COLUMN = SUBJECT_COLUMN - (sizeof SUBJECT_TEXT - 1);
constexpr size_t FIELDS_END = SUBJECT_COLUMN + SUBJECT_WIDTH;
static_assert(FROM_TEXT_COLUMN == LEAD_COLUMN + LEAD_WIDTH);
static_assert(SUBJECT_TEXT_COLUMN == FROM_COLUMN + FROM_WIDTH);

// Formats |line|'s fields as a list line at |out|, and takes its subject;
// returns the line's length. Each field stands at the same column in the
// line read and in the line written: the columns from the lead's to the
// subject's end go across at once, blanks beyond the line's end, and the
// texts between the fields are written over them. Most lines hold no NUL,
// so no field needs cutting. With the helpers of bytes.h this takes a run
// 0.94 of its wall time (bytes.h).
size_t format_line(Bytes line, uint16_t number, char* out, Subject* subject) {
  put_number(out, number);
  out[NUMBER_WIDTH] = ' ';
  copy_columns(line, LEAD_COLUMN, FIELDS_END - LEAD_COLUMN, out + LEAD_COLUMN);
  memcpy(out + FROM_TEXT_COLUMN, FROM_TEXT, sizeof FROM_TEXT - 1);
  memcpy(out + SUBJECT_TEXT_COLUMN, SUBJECT_TEXT, sizeof SUBJECT_TEXT - 1);
  bool has_nul = has_zero_byte(out + LEAD_COLUMN, FIELDS_END - LEAD_COLUMN);
  take_subject(out + SUBJECT_COLUMN, has_nul, subject);
  if (has_nul) {
    blank_from_nul(out + LEAD_COLUMN, LEAD_WIDTH);
    blank_from_nul(out + FROM_COLUMN, FROM_WIDTH);
    blank_from_nul(out + SUBJECT_COLUMN, SUBJECT_WIDTH);
  }
  // The subject's trailing blanks go; the blank before it stays.
  char* end = out + SUBJECT_COLUMN + trimmed_size(out + SUBJECT_COLUMN, SUBJECT_WIDTH);
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<size_t>(end + 2 - out);
}

// The thread link of the record at |j| of the sorted order: the number of
// the one before it, |previous|, where the two have the same subject, else
// 0; the first has none. It goes into the record's new index record, low
// byte first.
void set_thread_link(size_t j, const Subject& subject, const Subject& last, uint16_t previous,
                     unsigned char* record) {
  uint16_t link = j > 0 && same_subject(subject, last) ? previous : 0;
  record[THREAD_LINK_OFFSET] = static_cast<unsigned char>(link & 0xFF);
  record[THREAD_LINK_OFFSET + 1] = static_cast<unsigned char>(link >> 8);
}

// The new index record of entry j ends where entry j + 1 begins, or before:
// it takes only the memory of entries already formatted.
static_assert(INDEX_RECORD_SIZE <= sizeof(SortEntry));
unsigned char* new_index_bytes(const RecordStore& store) {
  return reinterpret_cast<unsigned char*>(store.entries.get());
}

}  // namespace

size_t format_list_line(const RecordStore& store, const SortEntry& entry, char* line) {
  Subject subject;
  return format_line(line_of(store, entry), entry.number, line, &subject);
}

ListWriter::ListWriter(RecordStore* store, Progress progress)
    : store_(store), progress_(progress) {}

Bytes ListWriter::new_index() const {
  return {new_index_bytes(*store_), size_t{store_->count} * INDEX_RECORD_SIZE};
}

size_t ListWriter::fill(unsigned char* block, size_t room) {
  const RecordStore& store = *store_;
  size_t count = store.count;
  char* line = reinterpret_cast<char*>(block);
  char* end = line + room;
  // Each line is formatted where it goes in the block, which has room for
  // the longest line at every place.
  for (; next_ < count && end - line >= static_cast<ptrdiff_t>(LONGEST_LIST_LINE); next_++) {
    size_t j = next_;
    // A copy: the new index record is written over the entry.
    const SortEntry entry = store.entries[j];
    // The lines are read in sorted order, from all over the list: both
    // cache lines that one a few entries ahead may take are asked for now.
    if (j + PREFETCH_AHEAD < count) {
      const unsigned char* ahead = store.list.data() + store.entries[j + PREFETCH_AHEAD].line;
      prefetch(ahead);
      prefetch(ahead + LINE_BUFFER_SIZE - 2);
    }
    Subject& subject = subjects_[j % 2];
    const Subject& last = subjects_[(j + 1) % 2];
    line += format_line(line_of(store, entry), entry.number, line, &subject);
    unsigned char* record = new_index_bytes(store) + j * INDEX_RECORD_SIZE;
    memcpy(record, index_of(store, entry), INDEX_RECORD_SIZE);
    set_thread_link(j, subject, last, previous_, record);
    previous_ = entry.number;
    if ((j + 1) % PROGRESS_INTERVAL == 0 && progress_) progress_(static_cast<uint32_t>(j + 1));
  }
  return static_cast<size_t>(line - reinterpret_cast<char*>(block));
}
