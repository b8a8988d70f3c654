// Putting both mailbag files in place as one change: whatever stops a run,
// and whatever order the file system keeps its changes in, the next run
// finds the old pair or the new pair and nothing beside it (recovery.h
// finishes or undoes what a stop left; forward.h holds the steps from the
// commit point on, which both take).
#ifndef JOV_SORT_COMMIT_H_
#define JOV_SORT_COMMIT_H_

#include <optional>
#include <string>

#include "buffer.h"
#include "mailbag.h"
#include "run_record.h"
#include "system.h"

/// What a sort read of the old pair, and what it puts in its place.
struct NewPair {
  const Mailbag* mailbag;
  FileId old_summary;  // its bytes up to the end of the message list
  FileId old_index;
  File* old_index_file;    // open, as the old summary file is; the commit closes both
  File* old_summary_file;  // the new summary file begins with its first |preamble| bytes,
  uint64_t preamble;
  ListSource* list;              // then holds what |list| gives
  Bytes new_index;               // the new index file's bytes, whole once |list| is all given
  FileBytes* old_summary_bytes;  // what |list| reads the old files' bytes from; the commit
  FileBytes* old_index_bytes;    // lets them go with the old files
};

/// Why a commit or a recovery failed, and the file it concerns.
struct Fault {
  std::string file;
  Error error;                // the system's reason, where |why| is null
  const char* why = nullptr;  // a reason of the tool's own
  // What a failed commit leaves.
  enum Stands {
    AS_THEY_WERE,  // both files as they were, nothing beside them
    LEFT,          // what the run left beside the pair waits for the next run
    FINISHED,      // another run put this run's new pair in place meanwhile
    CHANGED,       // another program changed the pair; nothing of the run is left
  } stands = AS_THEY_WERE;
  std::string run;  // the id of the interrupted run that a recovery left as it was
};

/// Writes the new pair beside the old one, and puts it in place unless
/// either old file changed since it was opened, or lost bytes while they
/// were mapped. Both old files are closed, and their bytes let go, before
/// anything takes their names, whatever the outcome. On failure,
/// |fault->stands| tells what the files are.
bool commit_pair(FileSystem& fs, Platform& platform, const NewPair& pair, Fault* fault);

/// The reason of a failed commit or recovery, in words.
std::string describe(const Fault& fault);

#endif  // JOV_SORT_COMMIT_H_
