// Putting both mailbag files in place as one change: whatever stops a run,
// and whatever order the file system keeps its changes in, the next run
// finds the old pair or the new pair and nothing beside it (recovery.h
// finishes or undoes what a stop left).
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
  ListSource* list;  // then holds what |list| gives
  Bytes index;       // the new index file's bytes, whole once |list| is all given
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
/// either old file changed since it was opened. Both old files are closed
/// before anything takes their names, whatever the outcome. On failure,
/// |fault->stands| tells what the files are.
bool commit_pair(FileSystem& fs, Platform& platform, const NewPair& pair, Fault* fault);

/// The reason of a failed commit or recovery, in words.
std::string describe(const Fault& fault);

// What the recovery shares of the commit: a stopped run is finished with
// the commit's own last steps.

/// One new file on its way from its first name to its mailbag file's name.
struct NewFile {
  std::string target;
  std::string fresh;                                          // ".NAME.ID.new"
  std::string recorded;                                       // the name that carries the record
  enum At { UNMADE, FRESH, RECORDED, IN_PLACE } at = UNMADE;  // the name it has now
  // What a recovery saw at |target| and at the name the file has, which
  // must still stand there as it was when each rename is made.
  FileInfo target_seen;
  bool target_absent = false;
  FileInfo seen;
  /// Whether the file stands under a name of the run's own.
  bool on_its_way() const { return at == FRESH || at == RECORDED; }
  /// The name the file has now.
  const std::string& name() const {
    return at == FRESH ? fresh : at == RECORDED ? recorded : target;
  }
};

/// A pair of new files and the record of their sort; a recovery makes one
/// of what a stopped run left, and goes on with it.
struct Commit {
  RunRecord record;
  NewFile summary;
  NewFile index;
  std::string marker;      // the record alone, until both files are in place
  bool committed = false;  // the record is on disk under every name
  bool watched = false;    // a recovery's: every rename first looks again
};

/// The files of a commit, by the part each plays in it.
enum class Role { SUMMARY, INDEX, SUMMARY_COPY, INDEX_COPY, MARKER };

/// What went wrong in one step of a commit.
struct StepFault {
  Role role;
  Error error;                // the system's reason, where |why| is null
  const char* why = nullptr;  // a reason of the tool's own
};
using StepResult = std::optional<StepFault>;

/// The same file, unchanged: the same device and inode, size, modification
/// and change time.
bool same_identity(const FileInfo& a, const FileInfo& b);

/// The name that |role| has in |commit| now.
const std::string& name_of(const Commit& commit, Role role);

/// Gives |commit| the names that carry its record.
void name_files(Commit* commit);

/// The commit point and the steps after it, from wherever |commit| stands:
/// each record name is on disk under both files before either takes its
/// mailbag name.
StepResult go_forward(FileSystem& fs, Commit* commit);

/// The reason a recovery gives where a file changed under it.
inline constexpr char CHANGED_DURING[] = "it changed during the recovery";

#endif  // JOV_SORT_COMMIT_H_
