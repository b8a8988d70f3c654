// Putting both mailbag files in place as one change, and the recovery that
// a later run makes of a change that was stopped: whatever stops a run, and
// whatever order the file system keeps its changes in, the next run finds
// the old pair or the new pair and nothing beside it.
#ifndef JOV_SORT_COMMIT_H_
#define JOV_SORT_COMMIT_H_

#include <string>
#include <vector>

#include "file_ops.h"
#include "lock.h"
#include "mailbag.h"
#include "record.h"

/// The new message list, made a block at a time while the new summary file
/// is written, so that it never has to stand whole in memory.
class ListSource {
 public:
  virtual ~ListSource() = default;
  /// Fills |block| with up to |room| bytes of the list, at least
  /// LINE_BUFFER_SIZE, and returns how many; 0 once the list is all given.
  virtual size_t fill(unsigned char* block, size_t room) = 0;
};

/// What a sort read of the old pair, and what it puts in its place.
struct NewPair {
  const Mailbag* mailbag;
  FileId old_summary;  // its bytes up to the end of the message list
  FileId old_index;
  int old_index_fd;    // open, as the old summary file is; the commit closes both
  int old_summary_fd;  // the new summary file begins with its first |preamble| bytes,
  uint64_t preamble;
  ListSource* list;  // then holds what |list| gives
  Bytes index;       // the new index file, whole once |list| is all given
};

/// Why a commit or a recovery failed, and the file it concerns.
struct Fault {
  std::string file;
  int error = 0;              // the system's reason, an errno value, where |why| is null
  const char* why = nullptr;  // a reason of the tool's own
  // What a failed commit leaves.
  enum Stands {
    AS_THEY_WERE,  // both files as they were, nothing beside them
    LEFT,          // what the run left beside the pair waits for the next run
    FINISHED,      // another run put this run's new pair in place meanwhile
    CHANGED,       // another program changed the pair; nothing of the run is left
  } stands = AS_THEY_WERE;
  std::string run;            // the id of the interrupted run that a recovery left as it was
};

/// Writes the new pair beside the old one, and puts it in place unless
/// either old file changed since it was opened. Both old files are closed
/// before anything takes their names, whatever the outcome. On failure both
/// |fault->stands| tells what the files are.
bool commit_pair(FileOps& ops, const NewPair& pair, Fault* fault);

/// Whether |names| holds any name that an interrupted run may have left.
bool has_leftovers(const std::vector<std::string>& names);

/// An interrupted run that a recovery left as it is.
struct Refused {
  std::string index;  // the mailbag it concerns
  Fault fault;
  bool busy = false;  // where the file system has no lock: its files stayed young
};

/// Makes ready for a recovery, with the directory's lock held: takes the
/// interrupted runs that |names| shows, of the runner's own names (and the
/// mailbag owner's) alone; another user's name is never acted on and stops
/// nothing. A directory at a run's name stops nothing either: it goes into
/// |left_alone|. Where the file system has no lock, waits until no run's
/// file is young, dated within the lock's wait by the file system's own
/// clock (and no further ahead of it than its timestamps' step), calling
/// |waiting| once as the wait begins; a run still young then goes into
/// |refused|, busy. Holds no signal: the wait can be ended at once. False
/// where a name cannot be looked at.
bool ready_to_recover(FileOps& ops, const DirectoryLock& lock,
                      const std::vector<std::string>& names, std::vector<Leftover>* runs,
                      std::vector<Refused>* refused, std::vector<std::string>* left_alone,
                      Fault* fault, void (*waiting)() = nullptr);

/// What a recovery did with one interrupted run.
struct Recovered {
  std::string index;
  std::string summary;
  enum What {
    FINISHED,  // the run's new pair was put in place
    CLEARED,   // only the run's own files went
  } what;
};

/// Makes each mailbag that an interrupted run of |runs| left whole: the
/// run's new pair goes in place where it passed its commit point and the
/// old files still stand; otherwise the run's own files go. A run whose
/// names neither its record nor a new mailbag explains is left as it is,
/// in |refused|.
void recover(FileOps& ops, const std::vector<Leftover>& runs, std::vector<Recovered>* recovered,
             std::vector<Refused>* refused);

/// The reason of a failed commit or recovery, in words.
std::string describe(const Fault& fault);

#endif  // JOV_SORT_COMMIT_H_
