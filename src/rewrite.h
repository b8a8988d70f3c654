// The rewriting pass: the sorted records written back as a new message list
// and a new index, with a thread link in every IndexRecord.
#ifndef JOV_SORT_REWRITE_H_
#define JOV_SORT_REWRITE_H_

#include <cstddef>

#include "mailbag.h"
#include "record_store.h"

/// Formats |record| as a list line, trimmed and ended with CR LF, into
/// |line|, which holds LINE_BUFFER_SIZE characters; returns its length.
size_t format_list_line(const SortRecord& record, char* line);

/// Prints the pass's heading and writes the records in RecordTable order as list lines and
/// IndexRecords, setting each record's thread link, and prints a "." every PROGRESS_INTERVAL
/// records.
void write_records(RecordStore* store, Buffer* list, Buffer* index);

#endif  // JOV_SORT_REWRITE_H_
