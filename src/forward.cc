#include "forward.h"

#include <cerrno>

#include "console.h"

namespace {

// The marker belongs to whom the new files belong: a later run of the
// mailbag's owner takes it for its own. One that stands already is the
// record of this same run.
Error make_marker(FileSystem& fs, const std::string& marker, const std::string& copy) {
  FileInfo owner;
  if (Error error = fs.info(copy, &owner); error.failed()) return error;
  File file;
  if (Error error = fs.create(marker, owner.owner, &file); error.failed())
    return error.is(EEXIST) ? Error{} : error;
  FileInfo now;
  Error error = fs.info(file, &now);
  if (!error.failed() && now.owner != owner.owner) error = fs.set_owner(file, owner.owner);
  Error closed = fs.close(&file);
  return error.failed() ? error : closed;
}

enum class Look { AS_SEEN, CHANGED, UNREADABLE };

// Whether |name| still stands as a recovery saw it: absent, or the same
// file unchanged. A name that cannot be looked at is neither.
Look look_again(FileSystem& fs, const std::string& name, bool absent, const FileInfo& seen,
                Error* error) {
  FileInfo now;
  *error = fs.info(name, &now);
  if (error->failed()) {
    if (!error->is(ENOENT)) return Look::UNREADABLE;
    return absent ? Look::AS_SEEN : Look::CHANGED;
  }
  return !absent && same_identity(now, seen) ? Look::AS_SEEN : Look::CHANGED;
}

// A recovery's look again before it renames |file|, from the name it has
// now: both mailbag files and the file itself must stand as they were
// seen, or the recovery does nothing more to the pair.
StepResult still_as_seen(FileSystem& fs, const Commit& commit, const NewFile& file) {
  struct Expected {
    Role role;
    const std::string& name;
    bool absent;
    const FileInfo& seen;
  };
  const Expected expected[] = {
      {Role::SUMMARY, commit.summary.target, commit.summary.target_absent,
       commit.summary.target_seen},
      {Role::INDEX, commit.index.target, commit.index.target_absent, commit.index.target_seen},
      {copy_of(commit, file), file.name(), false, file.seen}};
  for (const Expected& e : expected) {
    Error error;
    Look look = look_again(fs, e.name, e.absent, e.seen, &error);
    if (look == Look::CHANGED) return fault_at(e.role, {}, CHANGED_DURING);
    if (look == Look::UNREADABLE) return fault_at(e.role, error);
  }
  return std::nullopt;
}

// After a recovery's rename, the file it moved must stand at the new name:
// the same file and size. The rename gave it a change time of its own, and
// on FAT through fusefat a modification time too, which the next look
// expects. Whatever else stands there came in since the look.
StepResult look_after_move(FileSystem& fs, const Commit& commit, NewFile* file) {
  FileInfo now;
  Role role = file->at == NewFile::IN_PLACE ? target_of(commit, *file) : copy_of(commit, *file);
  if (Error error = fs.info(file->name(), &now); error.failed())
    return error.is(ENOENT) ? fault_at(role, {}, CHANGED_DURING)
                            : fault_at(target_of(commit, *file), error);
  bool same = now.same_file(file->seen) && now.size == file->seen.size;
  file->seen = now;
  if (!same) return fault_at(role, {}, CHANGED_DURING);
  return std::nullopt;
}

// Renames |file| from the name it has now to the name |to| gives it; a
// recovery looks again first, and keeps what it then finds there.
StepResult move(FileSystem& fs, Commit* commit, NewFile* file, NewFile::At to) {
  if (commit->watched) {
    if (StepResult changed = still_as_seen(fs, *commit, *file)) return changed;
  }
  NewFile moved = *file;
  moved.at = to;
  if (Error error = fs.rename(file->name(), moved.name()); error.failed())
    return fault_at(target_of(*commit, *file), error);
  file->at = to;
  if (!commit->watched) return std::nullopt;
  if (StepResult changed = look_after_move(fs, *commit, file)) return changed;
  if (to == NewFile::IN_PLACE) {
    file->target_seen = file->seen;
    file->target_absent = false;
  }
  return std::nullopt;
}

// Whether |name| is taken by a file other than |copy|: a directory, or a
// file another user planted in a directory whose sticky bit keeps it
// there.
bool taken_by_another(FileSystem& fs, const std::string& name, const FileInfo& copy) {
  FileInfo info;
  return !fs.info(name, &info).failed() && !info.same_file(copy);
}

bool is_regular(FileSystem& fs, const std::string& name) {
  FileInfo info;
  return !fs.info(name, &info).failed() && info.is_regular();
}

}  // namespace

Error sync_directory(FileSystem& fs) {
  flush_console();
  return fs.sync_directory();
}

Role copy_of(const Commit& commit, const NewFile& file) {
  return &file == &commit.summary ? Role::SUMMARY_COPY : Role::INDEX_COPY;
}

Role target_of(const Commit& commit, const NewFile& file) {
  return &file == &commit.summary ? Role::SUMMARY : Role::INDEX;
}

bool same_identity(const FileInfo& a, const FileInfo& b) {
  return a.same_file(b) && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

const std::string& name_of(const Commit& commit, Role role) {
  switch (role) {
    case Role::SUMMARY:
      return commit.summary.target;
    case Role::INDEX:
      return commit.index.target;
    case Role::SUMMARY_COPY:
      return commit.summary.name();
    case Role::INDEX_COPY:
      return commit.index.name();
    case Role::MARKER:
      break;
  }
  return commit.marker;
}

void name_files(Commit* commit) {
  commit->marker = marker_name(commit->record);
  for (NewFile* file : {&commit->summary, &commit->index}) {
    file->fresh = new_file_name(file->target, commit->record.id);
    file->recorded = record_name(commit->record, file->target);
  }
}

StepResult go_forward(FileSystem& fs, Commit* commit) {
  bool renamed = false;
  bool marker_stands = false;
  if (commit->summary.at == NewFile::FRESH || commit->index.at == NewFile::FRESH) {
    // The record's own name outlives both files' record names: a user who
    // removes the one new file not yet in place leaves a run that a later
    // run still knows to be half done.
    const NewFile& copy = commit->summary.on_its_way() ? commit->summary : commit->index;
    if (Error error = make_marker(fs, commit->marker, copy.name()); error.failed())
      return fault_at(Role::SUMMARY, error);
    renamed = true;  // the marker goes to disk with the record names
    marker_stands = commit->watched && is_regular(fs, commit->marker);
  }
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (file->at != NewFile::FRESH) continue;
    // A recovery finds a record name taken by what is not the run's (a
    // directory, another user's file): the marker keeps the record, and
    // the copy goes from its first name straight to its mailbag name.
    if (marker_stands && taken_by_another(fs, file->recorded, file->seen)) continue;
    if (StepResult failed = move(fs, commit, file, NewFile::RECORDED)) return failed;
    renamed = true;
  }
  if (renamed) {
    if (Error error = sync_directory(fs); error.failed()) return fault_at(Role::SUMMARY, error);
  }
  commit->committed = true;
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (!file->on_its_way()) continue;
    if (StepResult failed = move(fs, commit, file, NewFile::IN_PLACE)) return failed;
  }
  // The pair's own step: a failure here names the first of the two.
  if (Error error = sync_directory(fs); error.failed()) return fault_at(Role::SUMMARY, error);
  return std::nullopt;
}
