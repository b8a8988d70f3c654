// A commit from its commit point on, which a sort and a recovery of a
// stopped sort both go through: the marker, each new file renamed to the
// name that carries the record, the directory put on disk, each new file
// renamed to its mailbag file's name, the directory put on disk again. A
// recovery looks again at every name before each rename.
#ifndef JOV_SORT_FORWARD_H_
#define JOV_SORT_FORWARD_H_

#include <optional>
#include <string>

#include "run_record.h"
#include "system.h"

/// The reason a recovery gives where a file changed under it.
inline constexpr char CHANGED_DURING[] = "it changed during the recovery";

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

inline StepFault fault_at(Role role, Error error, const char* why = nullptr) {
  return {role, error, why};
}

/// The part |file| plays in |commit|: its mailbag file, or its copy.
Role target_of(const Commit& commit, const NewFile& file);
Role copy_of(const Commit& commit, const NewFile& file);

/// An fsync of the directory may wait for the disk: the console shows first
/// what the run has said.
Error sync_directory(FileSystem& fs);

#endif  // JOV_SORT_FORWARD_H_
