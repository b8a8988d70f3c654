// The records of a mailbag held in memory between reading and writing, and
// the one order in which they are written back.
#ifndef JOV_SORT_RECORD_STORE_H_
#define JOV_SORT_RECORD_STORE_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mailbag.h"

/// Records between two progress texts, in the loading and in the rewriting
/// pass.
inline constexpr uint32_t PROGRESS_INTERVAL = 20;
/// Told the records done so far every PROGRESS_INTERVAL records, for the
/// driver to show.
using Progress = void (*)(uint32_t done);

/// One message: a list line's fields and its index record, end to end with no
/// terminators, so that the whole record orders as one byte string.
struct SortRecord {
  char lead[10];
  char subject[25];
  char number[5];  // right-aligned, as "%5u" writes it, so that text order is number order
  char from[22];
  unsigned char index[INDEX_RECORD_SIZE];
};
static_assert(sizeof(SortRecord) == SORT_RECORD_SIZE);

struct FreeRecords {
  void operator()(SortRecord* records) const { free(records); }
};

/// The one block that holds every SortRecord, and the table that orders
/// them without moving them: one entry for each record loaded.
struct RecordStore {
  std::unique_ptr<SortRecord[], FreeRecords> records;
  std::vector<SortRecord*> table;
};

/// Makes a zero-filled store for |count| records; refuses none, and more
/// than MAX_STORE_RECORDS.
bool allocate_record_store(uint64_t count, RecordStore* store);

struct LoadResult {
  enum Outcome { LOADED, OUT_OF_LINES, OUT_OF_RECORDS, BAD_LINE } outcome;
  /// The summary file's line, counted from 1 at the start of the file by
  /// its LFs, that was to be read (OUT_OF_LINES), was refused (BAD_LINE), or
  /// whose record was missing (OUT_OF_RECORDS; the line after the list for
  /// an index cut inside a record); 0 for LOADED.
  uint64_t line;
};

/// Reads one list line from |summary| and then one index record from
/// |index| for each of |count| records, telling |progress| as it goes.
LoadResult load_records(LineReader* summary, Bytes index, uint32_t count, RecordStore* store,
                        Progress progress = nullptr);

/// Orders lead, then subject, then number, then the rest, with A-Z counted
/// as a-z; negative, 0 or positive.
int compare_records(const SortRecord& a, const SortRecord& b);

/// Puts the table in the order of compare_records.
void sort_records(RecordStore* store);

#endif  // JOV_SORT_RECORD_STORE_H_
