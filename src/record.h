// The record of a sort: what a later run needs to finish it, or to tell
// that it must not. It is carried in the names of the two new files, so
// that it reaches the disk with them, in one step, and can never be torn.
#ifndef JOV_SORT_RECORD_H_
#define JOV_SORT_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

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
struct Record {
  std::string id;  // 12 hexadecimal digits, in every name of the run
  std::string index;
  std::string summary;
  FileId old_index, new_index, old_summary, new_summary;
  bool operator==(const Record&) const = default;
};

/// A new file's name until the commit point: ".NAME.ID.new".
std::string new_file_name(const std::string& target, const std::string& id);

/// A new file's name from the commit point on, which carries the record:
/// ".NAME.ID.OTHER.S-H-H.S-H.S-H.S-H.run", OTHER the pair's other file, then
/// the old and the new summary file, the old and the new index file, each
/// as size, (bytes hashed,) hash in hexadecimal.
std::string record_name(const Record& record, const std::string& target);

/// The record alone, from the commit point until both files are in place:
/// ".SUMMARY.ID.INDEX.S-H-H.S-H.S-H.S-H.rec", an empty file. It tells that
/// the run passed its commit point even where a user removed the new index
/// file, the one still beside the mailbag once the summary file is in
/// place: it is named after the summary file.
std::string marker_name(const Record& record);

/// A fresh run's id: 12 random hexadecimal digits.
std::string random_id();

/// The names that one interrupted run left.
struct Leftover {
  std::string id;
  std::string index;               // the index file the run concerned, where a name tells it
  std::vector<std::string> names;  // every name of the run, in byte order
  bool recorded = false;           // a name carries the run's record, in |record|
  bool torn = false;               // two names carry records that differ
  bool legacy = false;             // jov-sort 1.2.0's names: ".NAME.ID.old" or ".INDEX.ID.run"
  Record record;
};

/// The runs whose names |names| holds: new files, records, and the names of
/// jov-sort 1.2.0, each grouped by run id. Names of any other form (those of
/// jov-sort 1.1.0 among them) are no run's.
std::vector<Leftover> find_leftovers(const std::vector<std::string>& names);

/// Whether |name| is a summary or index file's name: 12 bytes, "SUMMARY?.JOV"
/// or "MAIL?IDX.JOV" in any case.
bool is_summary_name(const std::string& name);
bool is_index_name(const std::string& name);

#endif  // JOV_SORT_RECORD_H_
