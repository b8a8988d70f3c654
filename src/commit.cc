#include "commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "console.h"
#include "forward.h"
#include "hash.h"

// A sort puts its new pair in place in five steps (commit_pair):
//  1. each new file, the summary file's first, is written under
//     ".NAME.ID.new", gets the old file's owner, attributes and mode, and
//     is put on disk;
//  2. both old files are closed, and neither may have changed meanwhile;
//  3. the commit point: an empty marker that carries the sort's record is
//     made, each new file is renamed to the name that carries the record
//     too (run_record.h), and the directory is put on disk;
//  4. each new file, the summary file's first, is renamed to its mailbag
//     file's name;
//  5. the directory is put on disk.
// No handle of an old file is open from step 2 on: a FUSE file system
// moves a file that is replaced while open aside to a hidden name of its
// own, and removes that name once the file is closed, when it may be
// another client's new file; Windows refuses the rename.
// Until the commit point nothing of the old pair is touched, and what a
// stop leaves is the run's own ".new" files, which the next run removes.
// From it on, the run and any recovery only go forward: a record name
// stands until its own file has taken its mailbag name, and the marker
// until both have, so whichever of the renames the disk kept, a recovery
// finds the record while anything is left to do, and tells by their bytes
// which file stands at each name. The marker goes last, with no sync: one
// left behind is the next run's to remove.

namespace {

constexpr size_t COPY_BLOCK = 65536;
constexpr char CHANGED[] = "it changed during the run";
constexpr char LEFT[] = "; the next run makes the pair whole";
constexpr char CHANGED_BESIDE[] =
    "; the pair was changed beside the run, and nothing of the run is left";
constexpr char FINISHED_BY_OTHER[] =
    "; another jov-sort finished this sort: the sorted pair stands";

// An fsync may wait for the disk: the console shows first what the run has
// said.
Error sync_file(FileSystem& fs, const File& file) {
  flush_console();
  return fs.sync(file);
}

// Writes a new file, hashing what it writes: its record says what it holds.
struct Writer {
  FileSystem& fs;
  const File& file;
  ContentHash hash;
  uint64_t size = 0;

  Error put(Bytes data) {
    hash.add(data);
    size += data.size();
    return fs.write(file, data);
  }

  // Copies the first |wanted| bytes of |from| a block at a time, so that no
  // preamble, however long, has to fit in memory. A file that got shorter
  // meanwhile gives fewer: step 2 refuses it.
  Error copy_file(const File& from, uint64_t wanted, unsigned char* block) {
    for (uint64_t done = 0; done < wanted;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK, wanted - done));
      size_t got = 0;
      if (Error error = fs.read_at(from, done, block, want, &got); error.failed()) return error;
      if (got == 0) break;
      if (Error error = put(Bytes(block, got)); error.failed()) return error;
      done += got;
    }
    return {};
  }

  // Writes what |list| gives, a block at a time as it is made.
  Error copy_list(ListSource* list, unsigned char* block) {
    while (size_t made = list->fill(block, COPY_BLOCK))
      if (Error error = put(Bytes(block, made)); error.failed()) return error;
    return {};
  }
};

// A new file owned by anyone else than the old one could lock its owner or
// group out of the mailbag, so a run that cannot give it theirs fails. The
// owner first: changing it may clear the set-id bits; the mode last: an
// access control list sets the mode bits too. What already matches is not
// set again, since some file systems (FAT) can set neither.
Error give_old_attributes(FileSystem& fs, const File& file, const std::string& from,
                          const FileInfo& old) {
  FileInfo now;
  if (Error error = fs.info(file, &now); error.failed()) return error;
  if (now.owner != old.owner) {
    if (Error error = fs.set_owner(file, old.owner); error.failed()) return error;
  }
  if (Error error = fs.copy_attributes(from, file); error.failed()) return error;
  if (Error error = fs.info(file, &now); error.failed()) return error;
  return now.mode == old.mode ? Error{} : fs.set_mode(file, old.mode);
}

// Step 1 for one file: made, written by |write|, given the old file's
// owner, attributes and mode, and put on disk; its record says what it
// holds.
template <typename Write>
StepResult make_file(FileSystem& fs, Commit* commit, NewFile* file, const FileInfo& old,
                     FileId* made, Write write) {
  Role role = target_of(*commit, *file);
  File out;
  if (Error error = fs.create(file->fresh, old.owner, &out); error.failed())
    return fault_at(role, error);
  file->at = NewFile::FRESH;
  Writer writer{fs, out, {}};
  Error error = write(writer);
  if (!error.failed()) error = give_old_attributes(fs, out, file->target, old);
  if (!error.failed()) error = sync_file(fs, out);
  *made = {writer.size, writer.size, writer.hash.value()};
  Error closed = fs.close(&out);
  if (error.failed() || closed.failed()) return fault_at(role, error.failed() ? error : closed);
  return std::nullopt;
}

// Step 1: the summary file first, the old file's preamble and then the new
// list; then the index file, whole once the list has been written.
StepResult make_new_files(FileSystem& fs, const NewPair& pair, Commit* commit,
                          unsigned char* block) {
  StepResult failed =
      make_file(fs, commit, &commit->summary, pair.mailbag->summary_opened,
                &commit->record.new_summary, [&](Writer& writer) {
                  Error error = writer.copy_file(*pair.old_summary_file, pair.preamble, block);
                  return error.failed() ? error : writer.copy_list(pair.list, block);
                });
  if (failed) return failed;
  return make_file(fs, commit, &commit->index, pair.mailbag->index_opened,
                   &commit->record.new_index,
                   [&](Writer& writer) { return writer.put(pair.new_index); });
}

// True when |name| is still the file described by |opened|, unchanged.
// The old file is closed by now, so its inode number could be another
// file's; that file would need the old one's size and both its times to
// the nanosecond, and a file made later has a change time of its own.
Error unchanged(FileSystem& fs, const std::string& name, const FileInfo& opened, bool* same) {
  FileInfo now;
  Error error = fs.info(name, &now);
  *same = !error.failed() && same_identity(now, opened);
  return error;
}

// Step 2. Whatever another program did to either file while the run went
// on would be lost with it.
StepResult refuse_changed(FileSystem& fs, const NewPair& pair, const Commit& commit) {
  const Mailbag& bag = *pair.mailbag;
  bool same = false;
  if (Error error = unchanged(fs, commit.summary.target, bag.summary_opened, &same); !same)
    return fault_at(Role::SUMMARY, error, error.failed() ? nullptr : CHANGED);
  if (Error error = unchanged(fs, commit.index.target, bag.index_opened, &same);
      !same || bag.index_opened.size != bag.index_size)
    return fault_at(Role::INDEX, error, error.failed() ? nullptr : CHANGED);
  return std::nullopt;
}

// Before the commit point: the run's new files go, under whichever name
// each has, and the old pair stands as it was.
bool undo(FileSystem& fs, Commit* commit) {
  Error error = fs.remove(commit->marker);
  bool undone = !error.failed() || error.is(ENOENT);
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (!file->on_its_way()) continue;
    error = fs.remove(file->name());
    if (!error.failed() || error.is(ENOENT))
      file->at = NewFile::UNMADE;
    else
      undone = false;
  }
  return undone;
}

// What stands once a commit has failed, where another run (one without
// the lock, or through another FUSE mount) may have moved the run's files
// on while it stood still: where none of the run's names is left, the
// pair is told by its bytes, as a recovery tells it. Through FUSE, a file
// renamed by another client may show another inode number.
Fault::Stands what_stands(FileSystem& fs, const Commit& commit, bool left) {
  Fault::Stands otherwise = left ? Fault::LEFT : Fault::AS_THEY_WERE;
  if (commit.marker.empty()) return otherwise;
  FileInfo info;
  for (const std::string* name : {&commit.marker, &commit.summary.fresh, &commit.summary.recorded,
                                  &commit.index.fresh, &commit.index.recorded}) {
    if (!fs.info(*name, &info).is(ENOENT)) return otherwise;
  }
  const RunRecord& record = commit.record;
  Held summary =
      what_holds(fs, commit.summary.target, &record.old_summary, record.new_summary).held;
  Held index = what_holds(fs, commit.index.target, &record.old_index, record.new_index).held;
  if (summary == Held::UNREADABLE || index == Held::UNREADABLE) return otherwise;
  // A pair sorted already is its own new pair: its bytes tell nothing of
  // who wrote them, and it stands as it was.
  if (summary == Held::OLD && index == Held::OLD) return Fault::AS_THEY_WERE;
  if (summary == Held::NEW && index == Held::NEW) return Fault::FINISHED;
  return Fault::CHANGED;
}

// A file that nobody may write is never replaced, even by a user whom the
// system would let replace it. A directory, or a file, that is append-only
// or immutable takes no new name, or gives none up: the change could be
// neither finished nor undone.
StepResult refuse_unchangeable(FileSystem& fs, const NewPair& pair) {
  if (!pair.mailbag->summary_opened.writable) return fault_at(Role::SUMMARY, {EACCES});
  if (!pair.mailbag->index_opened.writable) return fault_at(Role::INDEX, {EACCES});
  if (fs.directory_refuses_changes()) return fault_at(Role::SUMMARY, {EPERM});
  if (fs.refuses_changes(*pair.old_summary_file)) return fault_at(Role::SUMMARY, {EPERM});
  if (fs.refuses_changes(*pair.old_index_file)) return fault_at(Role::INDEX, {EPERM});
  return std::nullopt;
}

// Closes both old files and lets their bytes go; fails where a mapping of
// either lost bytes, which the new files then hold as zeros.
StepResult let_old_files_go(FileSystem& fs, const NewPair& pair) {
  // Only read from: a failed close loses nothing.
  fs.close(pair.old_summary_file);
  fs.close(pair.old_index_file);
  Error summary = release_bytes(fs, pair.old_summary_bytes);
  Error index = release_bytes(fs, pair.old_index_bytes);
  if (summary.failed()) return fault_at(Role::SUMMARY, summary);
  if (index.failed()) return fault_at(Role::INDEX, index);
  return std::nullopt;
}

// Steps 1 to 5. Both old files are let go once the new ones are written.
StepResult put_in_place(FileSystem& fs, const NewPair& pair, Commit* commit) {
  auto block = std::make_unique_for_overwrite<unsigned char[]>(COPY_BLOCK);
  StepResult failed = make_new_files(fs, pair, commit, block.get());
  StepResult lost = let_old_files_go(fs, pair);
  if (failed) return failed;
  // A file another program cut short is told as changed; bytes lost
  // otherwise, as unreadable.
  if (StepResult changed = refuse_changed(fs, pair, *commit)) return changed;
  if (lost) return lost;
  name_files(commit);
  return go_forward(fs, commit);
}

void record_fault(const Commit& commit, const StepFault& failed, Fault* fault) {
  fault->file = name_of(commit, failed.role);
  fault->error = failed.error;
  fault->why = failed.why;
}

}  // namespace

bool commit_pair(FileSystem& fs, Platform& platform, const NewPair& pair, Fault* fault) {
  Commit commit;
  commit.summary.target = pair.mailbag->summary_name;
  commit.index.target = pair.mailbag->index_name;
  StepResult failed = refuse_unchangeable(fs, pair);
  if (failed) {
    let_old_files_go(fs, pair);
    record_fault(commit, *failed, fault);
    return false;
  }
  {
    commit.record = {run_id(platform.random_bits()),
                     commit.index.target,
                     commit.summary.target,
                     pair.old_index,
                     {},
                     pair.old_summary,
                     {}};
    commit.summary.fresh = new_file_name(commit.summary.target, commit.record.id);
    commit.index.fresh = new_file_name(commit.index.target, commit.record.id);
    try {
      failed = put_in_place(fs, pair, &commit);
    } catch (const std::bad_alloc&) {
      // Memory kept from the run fails the commit like any step.
      failed = fault_at(Role::SUMMARY, {ENOMEM});
    }
  }
  // Both old files are let go on every way out.
  let_old_files_go(fs, pair);
  if (!failed) {
    // The pair is whole and on disk: a marker that cannot be removed now
    // is removed by the next run.
    fs.remove(commit.marker);
    return true;
  }
  record_fault(commit, *failed, fault);
  // From the commit point on, only the next run can go on: it finds the
  // record under either name.
  fault->stands = what_stands(fs, commit, commit.committed || !undo(fs, &commit));
  return false;
}

std::string describe(const Fault& fault) {
  std::string reason = fault.why ? fault.why : strerror(fault.error.code);
  if (fault.stands == Fault::LEFT) reason += LEFT;
  if (fault.stands == Fault::FINISHED) reason += FINISHED_BY_OTHER;
  if (fault.stands == Fault::CHANGED) reason += CHANGED_BESIDE;
  if (!fault.run.empty())
    reason += "; keep what you want of the files named .*." + fault.run + ".* and remove them";
  return reason;
}
