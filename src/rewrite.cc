#include "rewrite.h"

#include <cstddef>
#include <cstring>

#include "bytes.h"

namespace {

constexpr size_t NUMBER_WIDTH = sizeof SortRecord::number;
constexpr size_t SUBJECT_WIDTH = sizeof SortRecord::subject;
// How many records ahead the format pass asks for a record's bytes.
constexpr size_t PREFETCH_AHEAD = 12;

// The message number, read from its own five characters alone (the from
// field that follows them may begin with digits too). The field holds it as
// "%5u" writes it: blanks, then digits.
uint16_t number_value(const SortRecord& record) {
  unsigned value = 0;
  for (char c : record.number)
    if (c != ' ') value = value * 10 + static_cast<unsigned>(c - '0');
  return static_cast<uint16_t>(value);
}

// The number left-aligned and blank-filled, as "%-5u" writes it. The field
// holds it as "%5u" does, so its digits are those behind its leading blanks.
void put_number(char* out, const SortRecord& record) {
  size_t blanks = 0;
  while (blanks < NUMBER_WIDTH - 1 && record.number[blanks] == ' ') blanks++;
  for (size_t i = 0; i < NUMBER_WIDTH; i++)
    out[i] = i + blanks < NUMBER_WIDTH ? record.number[i + blanks] : ' ';
}

// A text field gives at most its width of characters, fewer where a NUL ends
// its text, and blanks fill it to its width (as "%-10.10s" does): the field
// written whole at |out| loses what stands from its first NUL on.
void blank_from_nul(char* out, size_t width) {
  size_t text = strnlen(out, width);
  memset(out + text, ' ', width - text);
}

using Subject = ListWriter::Subject;

void take_subject(const SortRecord& record, bool has_nul, Subject* subject) {
  subject->has_nul = has_nul;
  // Two blocks of sixteen that overlap cover the 25 characters.
  fold16(record.subject, subject->folded);
  fold16(record.subject + SUBJECT_WIDTH - 16, subject->folded + SUBJECT_WIDTH - 16);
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

bool holds_nul(const SortRecord& record) {
  return has_zero_byte(&record, offsetof(SortRecord, index));
}

constexpr char FROM_TEXT[] = " From: ";
constexpr char SUBJECT_TEXT[] = " Subj: ";
constexpr size_t FROM_TEXT_COLUMN = FROM_COLUMN - (sizeof FROM_TEXT - 1);
constexpr size_t SUBJECT_TEXT_COLUMN = SUBJECT_COLUMN - (sizeof SUBJECT_TEXT - 1);
static_assert(FROM_TEXT_COLUMN == LEAD_COLUMN + sizeof SortRecord::lead);
static_assert(SUBJECT_TEXT_COLUMN == FROM_COLUMN + sizeof SortRecord::from);

// Formats the line into |line|; returns its length. Every field goes whole
// to its own column; most records hold no NUL at all, so no field needs
// cutting. With the helpers of bytes.h this takes a run 0.94 of its wall
// time (bytes.h).
size_t format_line(const SortRecord& record, bool has_nul, char* line) {
  put_number(line, record);
  line[NUMBER_WIDTH] = ' ';
  memcpy(line + LEAD_COLUMN, record.lead, sizeof record.lead);
  memcpy(line + FROM_TEXT_COLUMN, FROM_TEXT, sizeof FROM_TEXT - 1);
  memcpy(line + FROM_COLUMN, record.from, sizeof record.from);
  memcpy(line + SUBJECT_TEXT_COLUMN, SUBJECT_TEXT, sizeof SUBJECT_TEXT - 1);
  memcpy(line + SUBJECT_COLUMN, record.subject, SUBJECT_WIDTH);
  if (has_nul) {
    blank_from_nul(line + LEAD_COLUMN, sizeof record.lead);
    blank_from_nul(line + FROM_COLUMN, sizeof record.from);
    blank_from_nul(line + SUBJECT_COLUMN, SUBJECT_WIDTH);
  }
  // The subject's trailing blanks go; the blank before it stays.
  char* out = line + SUBJECT_COLUMN + trimmed_size(line + SUBJECT_COLUMN, SUBJECT_WIDTH);
  out[0] = '\r';
  out[1] = '\n';
  return static_cast<size_t>(out + 2 - line);
}

// The thread link of the record at |j| of the sorted |table|: the number of
// the record before it where the two have the same subject, else 0; the
// first record has none. It goes into the record's index record, low byte
// first.
void set_thread_link(const std::vector<SortRecord*>& table, size_t j,
                     const ListWriter::Subject& subject, const ListWriter::Subject& previous) {
  uint16_t link = 0;
  if (j > 0 && same_subject(subject, previous)) link = number_value(*table[j - 1]);
  table[j]->index[THREAD_LINK_OFFSET] = static_cast<unsigned char>(link & 0xFF);
  table[j]->index[THREAD_LINK_OFFSET + 1] = static_cast<unsigned char>(link >> 8);
}

}  // namespace

size_t format_list_line(const SortRecord& record, char* line) {
  return format_line(record, holds_nul(record), line);
}

ListWriter::ListWriter(RecordStore* store, Buffer* index, Progress progress)
    : store_(store), index_(index), progress_(progress) {
  index_->size = store->table.size() * INDEX_RECORD_SIZE;
  index_->data = std::make_unique_for_overwrite<unsigned char[]>(index_->size);
}

size_t ListWriter::fill(unsigned char* block, size_t room) {
  size_t count = store_->table.size();
  char* line = reinterpret_cast<char*>(block);
  char* end = line + room;
  // Each line is formatted where it goes in the block, which has room for
  // the longest line at every place.
  for (; next_ < count && end - line >= static_cast<ptrdiff_t>(LONGEST_LIST_LINE); next_++) {
    size_t j = next_;
    SortRecord* record = store_->table[j];
    // The records are read in sorted order, from all over the store: both
    // cache lines of one a few records ahead are asked for now.
    if (j + PREFETCH_AHEAD < count) {
      const auto* ahead = reinterpret_cast<const unsigned char*>(store_->table[j + PREFETCH_AHEAD]);
      prefetch(ahead);
      prefetch(ahead + SORT_RECORD_SIZE - 1);
    }
    bool has_nul = holds_nul(*record);
    line += format_line(*record, has_nul, line);
    Subject& subject = subjects_[j % 2];
    const Subject& previous = subjects_[(j + 1) % 2];
    take_subject(*record, has_nul, &subject);
    set_thread_link(store_->table, j, subject, previous);
    memcpy(index_->data.get() + j * INDEX_RECORD_SIZE, record->index, INDEX_RECORD_SIZE);
    if ((j + 1) % PROGRESS_INTERVAL == 0 && progress_) progress_(static_cast<uint32_t>(j + 1));
  }
  return static_cast<size_t>(line - reinterpret_cast<char*>(block));
}
