// The messages of a mailbag between reading and writing, an entry each that
// points into the files' own bytes, and the one order in which they are
// written back.
#ifndef JOV_SORT_RECORD_STORE_H_
#define JOV_SORT_RECORD_STORE_H_

#include <cstdint>
#include <cstring>
#include <memory>

#include "mailbag.h"

/// Records between two progress texts, in the loading and in the rewriting
/// pass.
inline constexpr uint32_t PROGRESS_INTERVAL = 20;
/// Told the records done so far every PROGRESS_INTERVAL records, for the
/// driver to show.
using Progress = void (*)(uint32_t done);

/// One message as the program orders it: a list line's fields and its index
/// record, end to end with no terminators, so that the whole record orders
/// as one byte string. A run takes each part of it from the line and the
/// index record where they stand (sort keys and list lines alike); the
/// tests make it to hold the sort to its order.
struct SortRecord {
  char lead[10];
  char subject[25];
  char number[5];  // right-aligned, as "%5u" writes it, so that text order is number order
  char from[22];
  unsigned char index[INDEX_RECORD_SIZE];
};
static_assert(sizeof(SortRecord) == SORT_RECORD_SIZE);

/// A message as the sort moves it: where its list line stands, which index
/// record pairs with it, and the word of its key being compared. Sixteen
/// bytes a message are all the fresh memory the records take.
struct SortEntry {
  uint64_t word;
  uint32_t line : 24;   // the list line's offset in the list's bytes
  uint32_t length : 8;  // its characters, its line end left off
  uint16_t record;      // its index record, counted from 0
  uint16_t number;      // its message number
};
static_assert(sizeof(SortEntry) == 16);
static_assert(uint64_t{MAX_STORE_RECORDS} * (LINE_BUFFER_SIZE - 1) < 1 << 24,
              "a list line's offset fits in SortEntry::line");

/// The messages between reading and writing: the bytes they stand in, and
/// one entry for each, which the sort puts in order without moving a byte
/// of the files.
struct RecordStore {
  Bytes list;   // the message list, from its first line on
  Bytes index;  // the index file
  std::unique_ptr<SortEntry[]> entries;
  uint32_t count = 0;  // the entries loaded
};

/// Makes room for |count| entries; refuses none, and more than
/// MAX_STORE_RECORDS.
bool allocate_record_store(uint64_t count, RecordStore* store);

struct LoadResult {
  enum Outcome { LOADED, OUT_OF_LINES, OUT_OF_RECORDS, BAD_LINE } outcome;
  /// The summary file's line, counted from 1 at the start of the file by
  /// its LFs, that was to be read (OUT_OF_LINES), was refused (BAD_LINE), or
  /// whose record was missing (OUT_OF_RECORDS; the line after the list for
  /// an index cut inside a record); 0 for LOADED.
  uint64_t line;
  /// The bytes of |list| that the lines read took.
  size_t list_size;
};

/// Reads one list line from |list|, whose first line is line |first_line| of
/// the summary file, and then one index record from |index| for each of
/// |count| messages, telling |progress| as it goes. Both must outlive the
/// store.
LoadResult load_records(Bytes list, uint64_t first_line, Bytes index, uint32_t count,
                        RecordStore* store, Progress progress = nullptr);

/// The list line of |entry|, its line end left off.
inline Bytes line_of(const RecordStore& store, const SortEntry& entry) {
  return store.list.subspan(entry.line, entry.length);
}
/// The index record of |entry|.
inline const unsigned char* index_of(const RecordStore& store, const SortEntry& entry) {
  return store.index.data() + size_t{entry.record} * INDEX_RECORD_SIZE;
}
/// The columns from |column| on of |line|, its width of characters, into
/// |field|: columns beyond the end of a short line count as blanks, and
/// nothing beyond the line is read.
inline void copy_columns(Bytes line, size_t column, size_t width, void* field) {
  if (line.size() >= column + width) {
    memcpy(field, line.data() + column, width);
    return;
  }
  memset(field, ' ', width);
  if (line.size() > column) memcpy(field, line.data() + column, line.size() - column);
}
/// |number| as "%5u" writes it, into |text|.
void number_text(uint16_t number, char (&text)[5]);

/// The record of |entry|, as the order compares it.
SortRecord record_of(const RecordStore& store, const SortEntry& entry);

/// Orders lead, then subject, then number, then the rest, with A-Z counted
/// as a-z; negative, 0 or positive.
int compare_records(const SortRecord& a, const SortRecord& b);

/// Puts the entries in the order of compare_records.
void sort_records(RecordStore* store);

#endif  // JOV_SORT_RECORD_STORE_H_
