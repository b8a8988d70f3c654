// The rewriting pass: the sorted records written back as a new message list
// and a new index, with a thread link in every index record.
#ifndef JOV_SORT_REWRITE_H_
#define JOV_SORT_REWRITE_H_

#include <cstddef>

#include "buffer.h"
#include "mailbag.h"
#include "record_store.h"

/// A written list line at its longest, CR LF included.
inline constexpr size_t LONGEST_LIST_LINE = LINE_BUFFER_SIZE - 2;

/// Formats the message of |entry| as a list line, trimmed and ended with CR
/// LF, into |line|, which holds LINE_BUFFER_SIZE characters; returns its
/// length.
size_t format_list_line(const RecordStore& store, const SortEntry& entry, char* line);

/// The rewriting pass, a block of list lines at a time, as the new summary
/// file is written: formats the messages in the order of the store's
/// entries as list lines, puts each one's index record into the new index's
/// bytes with its thread link set, and tells |progress| as it goes. The new
/// index takes the entries' own memory, each record where the entries
/// already passed stood: they are spent once the list is all given.
class ListWriter : public ListSource {
 public:
  explicit ListWriter(RecordStore* store, Progress progress = nullptr);
  size_t fill(unsigned char* block, size_t room) override;
  /// The new index file's bytes, whole once the list is all given.
  Bytes new_index() const;

  /// A record's subject as the thread link compares it.
  struct Subject {
    bool has_nul;              // any NUL in the record's text fields
    unsigned char folded[25];  // the subject with A-Z as a-z
  };

 private:
  RecordStore* store_;
  Progress progress_;
  size_t next_ = 0;        // the record to write next
  Subject subjects_[2];    // the last record's and the one's before it
  uint16_t previous_ = 0;  // the last record's number
};

#endif  // JOV_SORT_REWRITE_H_
