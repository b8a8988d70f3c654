// Replacing both mailbag files as one change, and the recovery that a later
// run makes of a change that was stopped: whatever stops a run, the next run
// finds the old pair or the new pair and nothing beside it.
#ifndef JOV_SORT_REPLACE_H_
#define JOV_SORT_REPLACE_H_

#include <string>
#include <vector>

#include "file_ops.h"
#include "mailbag.h"

/// The new message list, made a block at a time while the new summary file
/// is written, so that it never has to stand whole in memory.
class ListSource {
 public:
  virtual ~ListSource() = default;
  /// Fills |block| with up to |room| bytes of the list, at least
  /// LINE_BUFFER_SIZE, and returns how many; 0 once the list is all given.
  virtual size_t fill(unsigned char* block, size_t room) = 0;
};

/// A list that stands whole in memory.
class BytesSource : public ListSource {
 public:
  explicit BytesSource(Bytes bytes) : bytes_(bytes) {}
  size_t fill(unsigned char* block, size_t room) override;

 private:
  Bytes bytes_;
};

/// What the new summary file holds: the first |preamble| bytes of the old
/// one, read from |old_fd|, then what |list| gives.
struct NewSummary {
  int old_fd;
  uint64_t preamble;
  ListSource* list;
};

struct ReplaceError {
  std::string file;           // the mailbag file concerned
  int error = 0;              // the system's reason, an errno value, where |why| is null
  const char* why = nullptr;  // a reason of the tool's own: the file changed
  bool left = false;          // an undo failed too: the next run makes the pair whole
};

/// Takes the lock that keeps a second run out of the current directory,
/// waiting up to LOCK_WAIT_SECONDS for a run that holds it; false when it is
/// still held then. |lock_fd| holds it until the process ends; it is -1 where
/// the file system has no such lock, and the run goes on without it. A lock
/// already held (|lock_fd| >= 0) is kept.
bool lock_directory(int* lock_fd);

/// Writes the new summary file and the new index file beside the old ones,
/// then puts both in, unless either old file changed since it was opened.
/// On failure both files are as they were and nothing is left beside them,
/// unless an undo failed too (|error->left|): what is left is then made whole
/// by the next run's recovery.
bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const NewSummary& summary, Bytes index,
                     ReplaceError* error);

/// A mailbag whose interrupted replacement a recovery made whole.
struct Recovered {
  std::string index_name;
  std::string summary_name;
  enum What {
    FINISHED,  // the new pair is in place
    RESTORED,  // the old pair is back
    CLEARED,   // neither file had been touched: only what the run made is gone
  } what;
};

enum class Recovery { NOTHING, DONE, IN_USE, FAILED };

/// Looks for what an interrupted run left in the current directory, for
/// every mailbag in it, and makes each such pair whole: forward to the new
/// pair where a new file was in place, back to the old pair otherwise.
/// Takes the lock (into |lock_fd|) only where it finds something. IN_USE:
/// another run kept the lock (|error->file| names its index file); FAILED:
/// a pair could not be made whole, and |error| tells which file and why.
Recovery recover(FileOps& ops, int* lock_fd, std::vector<Recovered>* recovered,
                 ReplaceError* error);

/// The reason of a failed replacement or recovery, in words.
std::string describe(const ReplaceError& error);

#endif  // JOV_SORT_REPLACE_H_
