// The record of a sort: what a later run needs to finish it, or to tell
// that it must not. It is carried in the names of the two new files, so
// that it reaches the disk with them, in one step, and can never be torn.
#ifndef JOV_SORT_RUN_RECORD_H_
#define JOV_SORT_RUN_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "system.h"

/// What one file of the pair is: its size, and the hash of its first
/// |hashed| bytes. That is all of it, but for the old summary file, whose
/// trailer a run never reads.
struct FileId {
  uint64_t size = 0;
  uint64_t hashed = 0;
  uint64_t hash = 0;
  bool operator==(const FileId&) const = default;
};

/// A sort's record: the pair's names, as the directory holds them, and
/// what each old and each new file is.
struct RunRecord {
  std::string id;  // 12 hexadecimal digits, in every name of the run
  std::string index;
  std::string summary;
  FileId old_index, new_index, old_summary, new_summary;
  bool operator==(const RunRecord&) const = default;
};

/// A new file's name until the commit point: ".NAME.ID.new".
std::string new_file_name(const std::string& target, const std::string& id);

/// A new file's name from the commit point on, which carries the record:
/// ".NAME.ID.OTHER.S-H-H.S-H.S-H.S-H.run", OTHER the pair's other file, then
/// the old and the new summary file, the old and the new index file, each
/// as size, (bytes hashed,) hash in hexadecimal.
std::string record_name(const RunRecord& record, const std::string& target);

/// The record alone, from the commit point until both files are in place:
/// ".SUMMARY.ID.INDEX.S-H-H.S-H.S-H.S-H.rec", an empty file. It tells that
/// the run passed its commit point even where a user removed the new index
/// file, the one still beside the mailbag once the summary file is in
/// place: it is named after the summary file.
std::string marker_name(const RunRecord& record);

/// A fresh run's id: 12 hexadecimal digits of |random_bits|.
std::string run_id(uint64_t random_bits);

/// The names that one interrupted run left.
struct Leftover {
  std::string id;
  std::string index;               // the index file the run concerned, where a name tells it
  std::vector<std::string> names;  // every name of the run, in byte order
  bool recorded = false;           // a name carries the run's record, in |record|
  bool torn = false;               // two names carry records that differ
  bool legacy = false;             // jov-sort 1.2.0's names: ".NAME.ID.old" or ".INDEX.ID.run"
  RunRecord record;
};

/// The runs whose names |names| holds: new files, records, and the names of
/// jov-sort 1.2.0, each grouped by run id. Names of any other form (those of
/// jov-sort 1.1.0 among them) are no run's.
std::vector<Leftover> find_leftovers(const std::vector<std::string>& names);

/// What stands at a name, as a recovery tells it from the record.
enum class Held { ABSENT, OLD, NEW, OTHER, UNREADABLE };
struct Holding {
  Held held = Held::ABSENT;
  FileInfo info;  // what stands there, where anything does
  Error error;    // why it could not be read, where UNREADABLE
};

/// Reads |name| once, if its size is that of |old| or |fresh|, and tells by
/// its bytes which of them it holds. |old| is null for a run's own copies,
/// which can only be new. A name that cannot be looked at is never taken
/// for an absent one.
Holding what_holds(FileSystem& fs, const std::string& name, const FileId* old, const FileId& fresh);

#endif  // JOV_SORT_RUN_RECORD_H_
