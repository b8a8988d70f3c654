#include "commit.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "console.h"
#include "hash.h"

// A sort puts its new pair in place in five steps (commit_pair):
//  1. each new file, the summary file's first, is written under
//     ".NAME.ID.new", gets the old file's owner, attributes and mode, and
//     is put on disk;
//  2. both old files are closed, and neither may have changed meanwhile;
//  3. the commit point: an empty marker that carries the sort's record is
//     made, each new file is renamed to the name that carries the record
//     too (record.h), and the directory is put on disk;
//  4. each new file, the summary file's first, is renamed to its mailbag
//     file's name;
//  5. the directory is put on disk.
// No descriptor of an old file is open from step 2 on: a FUSE file system
// moves a file that is replaced while open aside to a hidden name of its
// own, and removes that name once the file is closed, when it may be
// another client's new file.
// Until the commit point nothing of the old pair is touched, and what a
// stop leaves is the run's own ".new" files, which the next run removes.
// From it on, the run and any recovery only go forward: a record name
// stands until its own file has taken its mailbag name, and the marker
// until both have, so whichever of the renames the disk kept, a recovery
// finds the record while anything is left to do, and tells by their bytes
// which file stands at each name. The marker goes last, with no sync: one
// left behind is the next run's to remove.

namespace {

constexpr mode_t PRIVATE_MODE = 0600;
constexpr int64_t NS = 1000000000;
// How far ahead of the file system's clock a live run's file may be dated:
// FAT dates in steps of two seconds; finer stamps lag the clock by at most
// a tick.
constexpr int64_t COARSE_STEP_NS = 2 * NS;
constexpr int64_t FINE_STEP_NS = 20000000;
constexpr size_t COPY_BLOCK = 65536;
constexpr char CHANGED[] = "it changed during the run";
constexpr char CHANGED_SINCE[] = "it changed after an interrupted run and its pair did not";
constexpr char CHANGED_DURING[] = "it changed during the recovery";
constexpr char COPY_GONE[] = "the copy an interrupted run made of it is gone";
constexpr char LEGACY[] = "an interrupted jov-sort 1.2.0 left files beside it";
constexpr char TORN[] = "the records of an interrupted run disagree";
constexpr char LEFT[] = "; the next run makes the pair whole";
constexpr char CHANGED_BESIDE[] =
    "; the pair was changed beside the run, and nothing of the run is left";
constexpr char FINISHED_BY_OTHER[] =
    "; another jov-sort finished this sort: the sorted pair stands";
// What a directory that cannot be read is named as.
constexpr char SCAN_NAME[] = "MAIL?IDX.JOV";

// One new file on its way from its first name to its mailbag file's name.
struct NewFile {
  std::string target;
  std::string fresh;                // ".NAME.ID.new"
  std::string recorded;             // the name that carries the record
  const std::string* at = nullptr;  // the name it has now; null once it has |target|
  // What a recovery saw at |target| and at |at|, which must still stand
  // there as it was when each rename is made.
  struct stat target_seen {};
  bool target_absent = false;
  struct stat at_seen {};
};

// A pair of new files and the record of their sort; a recovery makes one
// of what a stopped run left, and goes on with it.
struct Commit {
  Record record;
  NewFile summary;
  NewFile index;
  std::string marker;      // the record alone, until both files are in place
  bool committed = false;  // the record is on disk under every name
  bool watched = false;    // a recovery's: every rename first looks again
  bool changed = false;    // a look again found a file changed
};

void name_files(Commit* commit) {
  commit->marker = marker_name(commit->record);
  for (NewFile* file : {&commit->summary, &commit->index}) {
    file->fresh = new_file_name(file->target, commit->record.id);
    file->recorded = record_name(commit->record, file->target);
  }
}

// An fsync may wait for the disk: the console shows first what the run has
// said.
int sync_file(FileOps& ops, int fd) {
  flush_console();
  return ops.sync(fd);
}

int sync_directory(FileOps& ops) {
  flush_console();
  return ops.sync_directory();
}

// Closes |fd| and keeps the reason of the failure before it, if any.
bool close_after(FileOps& ops, int fd, bool done) {
  int reason = errno;
  bool closed = ops.close(fd) == 0;
  if (!done) errno = reason;
  return done && closed;
}

// Writes a new file, hashing what it writes: its record says what it holds.
struct Writer {
  FileOps& ops;
  int fd;
  ContentHash hash;
  uint64_t size = 0;

  bool put(Bytes data) {
    hash.add(data);
    size += data.size();
    while (!data.empty()) {
      ssize_t written = ops.write(fd, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written == 0) errno = ENOSPC;
      if (written <= 0) return false;
      data = data.subspan(static_cast<size_t>(written));
    }
    return true;
  }

  // Copies the first |size| bytes of |from| a block at a time, so that no
  // preamble, however long, has to fit in memory. A file that got shorter
  // meanwhile gives fewer: step 2 refuses it.
  bool copy(int from, uint64_t wanted, unsigned char* block) {
    for (uint64_t done = 0; done < wanted;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK, wanted - done));
      ssize_t got = ops.read_at(from, block, want, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      if (!put(Bytes(block, static_cast<size_t>(got)))) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // Writes what |list| gives, a block at a time as it is made.
  bool copy(ListSource* list, unsigned char* block) {
    while (size_t made = list->fill(block, COPY_BLOCK))
      if (!put(Bytes(block, made))) return false;
    return true;
  }
};

// A new file owned by anyone else than the old one could lock its owner or
// group out of the mailbag, so a run that cannot give it theirs fails. The
// owner first: changing it may clear the set-id bits; the mode last: an
// access control list sets the mode bits too. What already matches is not
// set again, since some file systems (FAT) can set neither.
bool give_old_attributes(FileOps& ops, int fd, const std::string& from, const struct stat& old) {
  struct stat now {};
  if (ops.fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ops.set_owner(fd, old.st_uid, old.st_gid) != 0)
    return false;
  if (ops.copy_attributes(from.c_str(), fd) != 0 || ops.fstat(fd, &now) != 0) return false;
  return (now.st_mode & 07777) == (old.st_mode & 07777) ||
         ops.set_mode(fd, old.st_mode & 07777) == 0;
}

// The marker belongs to whom the new files belong: a later run of the
// mailbag's owner takes it for its own.
int make_marker(FileOps& ops, const std::string& marker, const std::string& copy) {
  struct stat owner {};
  struct stat now {};
  if (ops.stat(copy.c_str(), &owner) != 0) return -1;
  int fd = ops.create(marker.c_str(), PRIVATE_MODE, owner.st_uid, owner.st_gid);
  if (fd < 0) return -1;
  bool owned =
      ops.fstat(fd, &now) == 0 && ((now.st_uid == owner.st_uid && now.st_gid == owner.st_gid) ||
                                   ops.set_owner(fd, owner.st_uid, owner.st_gid) == 0);
  return close_after(ops, fd, owned) ? 0 : -1;
}

// Step 1 for the summary file: the old file's preamble, then the new list.
const std::string* make_summary(FileOps& ops, const NewPair& pair, Commit* commit,
                                unsigned char* block) {
  NewFile& file = commit->summary;
  const struct stat& old = pair.mailbag->summary_opened;
  int fd = ops.create(file.fresh.c_str(), PRIVATE_MODE, old.st_uid, old.st_gid);
  if (fd < 0) return &file.target;
  file.at = &file.fresh;
  Writer writer{ops, fd, {}};
  bool done = writer.copy(pair.old_summary_fd, pair.preamble, block) &&
              writer.copy(pair.list, block) && give_old_attributes(ops, fd, file.target, old) &&
              sync_file(ops, fd) == 0;
  commit->record.new_summary = {writer.size, writer.size, writer.hash.value()};
  return close_after(ops, fd, done) ? nullptr : &file.target;
}

// Step 1 for the index file, whole once the list has been written.
const std::string* make_index(FileOps& ops, const NewPair& pair, Commit* commit) {
  NewFile& file = commit->index;
  const struct stat& old = pair.mailbag->index_opened;
  int fd = ops.create(file.fresh.c_str(), PRIVATE_MODE, old.st_uid, old.st_gid);
  if (fd < 0) return &file.target;
  file.at = &file.fresh;
  Writer writer{ops, fd, {}};
  bool done = writer.put(pair.index) && give_old_attributes(ops, fd, file.target, old) &&
              sync_file(ops, fd) == 0;
  commit->record.new_index = {writer.size, writer.size, writer.hash.value()};
  return close_after(ops, fd, done) ? nullptr : &file.target;
}

// The same file, unchanged: the same device and inode, size, modification
// and change time.
bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when |name| is still the file described by |opened|, unchanged.
// The old file is closed by now, so its inode number could be another
// file's; that file would need the old one's size and both its times to
// the nanosecond, and a file made later has a change time of its own.
bool unchanged(FileOps& ops, const std::string& name, const struct stat& opened) {
  struct stat now {};
  if (ops.stat(name.c_str(), &now) != 0) return false;
  errno = 0;
  return same_identity(now, opened);
}

enum class Look { AS_SEEN, CHANGED, UNREADABLE };

// Whether |name| still stands as a recovery saw it: absent, or the same
// file unchanged. A name that cannot be looked at is neither (errno set).
Look look_again(FileOps& ops, const std::string& name, bool absent, const struct stat& seen) {
  struct stat now {};
  if (ops.stat(name.c_str(), &now) != 0) {
    if (errno != ENOENT) return Look::UNREADABLE;
    return absent ? Look::AS_SEEN : Look::CHANGED;
  }
  return !absent && same_identity(now, seen) ? Look::AS_SEEN : Look::CHANGED;
}

// A recovery's look again before it renames |file|, from the name it has
// now: both mailbag files and the file itself must stand as they were
// seen, or the recovery does nothing more to the pair. Where one does not,
// its name goes into |*name|.
Look still_as_seen(FileOps& ops, const Commit& commit, const NewFile& file,
                   const std::string** name) {
  struct Expected {
    const std::string* name;
    bool absent;
    const struct stat* seen;
  };
  const Expected expected[] = {
      {&commit.summary.target, commit.summary.target_absent, &commit.summary.target_seen},
      {&commit.index.target, commit.index.target_absent, &commit.index.target_seen},
      {file.at, false, &file.at_seen}};
  for (const Expected& e : expected) {
    Look look = look_again(ops, *e.name, e.absent, *e.seen);
    if (look == Look::AS_SEEN) continue;
    *name = e.name;
    return look;
  }
  return Look::AS_SEEN;
}

// After a recovery's rename, the file it moved must stand at the new name:
// the same file and size. The rename gave it a change time of its own, and
// on FAT through fusefat a modification time too, which the next look
// expects. Whatever else stands there came in since the look.
Look look_after_move(FileOps& ops, const std::string& name, struct stat* moved) {
  struct stat now {};
  if (ops.stat(name.c_str(), &now) != 0) return errno == ENOENT ? Look::CHANGED : Look::UNREADABLE;
  bool same =
      now.st_dev == moved->st_dev && now.st_ino == moved->st_ino && now.st_size == moved->st_size;
  *moved = now;
  return same ? Look::AS_SEEN : Look::CHANGED;
}

// Whether |name| is taken by a file other than |copy|: a directory, or a
// file another user planted in a directory whose sticky bit keeps it
// there.
bool taken_by_another(FileOps& ops, const std::string& name, const struct stat& copy) {
  struct stat st {};
  return ops.stat(name.c_str(), &st) == 0 && (st.st_dev != copy.st_dev || st.st_ino != copy.st_ino);
}

bool is_regular(FileOps& ops, const std::string& name) {
  struct stat st {};
  return ops.stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Step 2. Whatever another program did to either file while the run went
// on would be lost with it. errno is 0 where the file changed, and the
// system's reason where it could not be looked at.
const std::string* changed_file(FileOps& ops, const NewPair& pair, const Commit& commit) {
  errno = 0;
  const Mailbag& bag = *pair.mailbag;
  if (!unchanged(ops, commit.summary.target, bag.summary_opened)) return &commit.summary.target;
  if (!unchanged(ops, commit.index.target, bag.index_opened) ||
      static_cast<uint64_t>(bag.index_opened.st_size) != bag.index_size)
    return &commit.index.target;
  return nullptr;
}

// Renames |file| from the name it has now to |to|; a recovery looks again
// first, and keeps what it then finds at |to|. The name a failure concerns
// goes into |*failed|.
bool move(FileOps& ops, Commit* commit, NewFile* file, const std::string& to,
          const std::string** failed) {
  *failed = &file->target;
  if (commit->watched) {
    Look look = still_as_seen(ops, *commit, *file, failed);
    commit->changed = look == Look::CHANGED;
    if (look != Look::AS_SEEN) return false;
  }
  if (ops.rename(file->at->c_str(), to.c_str()) != 0) return false;
  if (!commit->watched) return true;
  Look look = look_after_move(ops, to, &file->at_seen);
  if (look != Look::AS_SEEN) {
    *failed = look == Look::CHANGED ? &to : &file->target;
    commit->changed = look == Look::CHANGED;
    return false;
  }
  if (to == file->target) {
    file->target_seen = file->at_seen;
    file->target_absent = false;
  }
  return true;
}

// Steps 3 to 5, from wherever |commit| stands: a recovery finishes a
// stopped run with them. Each record name is on disk under both files
// before either takes its mailbag name.
const std::string* go_forward(FileOps& ops, Commit* commit) {
  bool renamed = false;
  bool marker_stands = false;
  const std::string* failed = nullptr;
  if (commit->summary.at == &commit->summary.fresh || commit->index.at == &commit->index.fresh) {
    // The record's own name outlives both files' record names: a user who
    // removes the one new file not yet in place leaves a run that a later
    // run still knows to be half done.
    const NewFile& copy = commit->summary.at ? commit->summary : commit->index;
    if (make_marker(ops, commit->marker, *copy.at) != 0 && errno != EEXIST)
      return &commit->summary.target;
    renamed = true;  // the marker goes to disk with the record names
    marker_stands = commit->watched && is_regular(ops, commit->marker);
  }
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (file->at != &file->fresh) continue;
    // A recovery finds a record name taken by what is not the run's (a
    // directory, another user's file): the marker keeps the record, and
    // the copy goes from its first name straight to its mailbag name.
    if (marker_stands && taken_by_another(ops, file->recorded, file->at_seen)) continue;
    if (!move(ops, commit, file, file->recorded, &failed)) return failed;
    file->at = &file->recorded;
    renamed = true;
  }
  if (renamed && sync_directory(ops) != 0) return &commit->summary.target;
  commit->committed = true;
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (!file->at) continue;
    if (!move(ops, commit, file, file->target, &failed)) return failed;
    file->at = nullptr;
  }
  // The pair's own step: a failure here names the first of the two.
  return sync_directory(ops) != 0 ? &commit->summary.target : nullptr;
}

// Before the commit point: the run's new files go, under whichever name
// each has, and the old pair stands as it was.
bool undo(FileOps& ops, Commit* commit) {
  bool undone = ops.remove(commit->marker.c_str()) == 0 || errno == ENOENT;
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (!file->at) continue;
    if (ops.remove(file->at->c_str()) == 0 || errno == ENOENT)
      file->at = nullptr;
    else
      undone = false;
  }
  return undone;
}

bool fail(Fault* fault, const std::string& file, int error, const char* why = nullptr) {
  fault->file = file;
  fault->error = error;
  fault->why = why;
  return false;
}

// What stands at a name, as a recovery tells it from the record.
enum class At { ABSENT, OLD, NEW, OTHER, UNREADABLE };

// Reads |name| once, if its size is that of |old| or |fresh|, and tells by
// its bytes which of them it holds. |old| is null for a run's own copies,
// which can only be new. A name that cannot be looked at is never taken for
// an absent one.
At what_holds(FileOps& ops, const std::string& name, const FileId* old, const FileId& fresh,
              struct stat* st) {
  if (ops.stat(name.c_str(), st) != 0) return errno == ENOENT ? At::ABSENT : At::UNREADABLE;
  auto size = static_cast<uint64_t>(st->st_size);
  bool may_be_old = old && size == old->size;
  if (!S_ISREG(st->st_mode) || (!may_be_old && size != fresh.size)) return At::OTHER;
  int fd = ops.open_read(name.c_str());
  if (fd < 0) return At::UNREADABLE;
  ContentHash hash;
  uint64_t prefix_hash = 0;
  unsigned char block[COPY_BLOCK];
  uint64_t done = 0;
  for (;;) {
    if (may_be_old && done == old->hashed) prefix_hash = hash.value();
    size_t want = COPY_BLOCK;
    if (may_be_old && done < old->hashed)
      want = static_cast<size_t>(std::min<uint64_t>(want, old->hashed - done));
    ssize_t got = ops.read_at(fd, block, want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return close_after(ops, fd, false), At::UNREADABLE;
    if (got == 0) break;
    hash.add(Bytes(block, static_cast<size_t>(got)));
    done += static_cast<size_t>(got);
  }
  ops.close(fd);
  if (done != size) return At::OTHER;  // it changed while it was read
  if (may_be_old && done >= old->hashed && prefix_hash == old->hash) return At::OLD;
  return size == fresh.size && hash.value() == fresh.hash ? At::NEW : At::OTHER;
}

// One interrupted run's names, as a recovery saw them once.
struct Seen {
  At summary = At::ABSENT;
  At index = At::ABSENT;
  struct stat summary_st {};  // what stands at each name, where anything does
  struct stat index_st {};
  const std::string* summary_copy = nullptr;  // a whole new file of the run, under this name
  const std::string* index_copy = nullptr;
  struct stat summary_copy_st {};
  struct stat index_copy_st {};
  const std::string* unreadable = nullptr;  // the mailbag file whose name could not be read
  int error = 0;
};

// The run's whole new file for |target| among |names|, if any: a regular
// file with the record's bytes, and no name beside the run's own and the
// mailbag file's (a rename may leave two).
const std::string* find_copy(FileOps& ops, const std::vector<std::string>& names,
                             const std::string& target, const FileId& fresh,
                             const struct stat& target_st, Seen* seen, struct stat* copy_st) {
  struct Candidate {
    const std::string* name;
    At at;
    struct stat st;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    if (name.compare(1, target.size(), target) != 0) continue;
    Candidate candidate{&name, At::ABSENT, {}};
    candidate.at = what_holds(ops, name, nullptr, fresh, &candidate.st);
    if (candidate.at == At::UNREADABLE && !seen->unreadable) {
      seen->unreadable = &target;
      seen->error = errno;
    }
    if (candidate.at == At::ABSENT || candidate.at == At::UNREADABLE) continue;
    candidates.push_back(candidate);
  }
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  for (const Candidate& candidate : candidates) {
    if (candidate.at != At::NEW) continue;
    nlink_t explained = same(candidate.st, target_st) ? 1 : 0;
    for (const Candidate& other : candidates) explained += same(candidate.st, other.st) ? 1 : 0;
    if (candidate.st.st_nlink > explained) continue;
    *copy_st = candidate.st;
    return candidate.name;
  }
  return nullptr;
}

Seen see(FileOps& ops, const Leftover& run) {
  const Record& record = run.record;
  Seen seen;
  struct stat& summary_st = seen.summary_st;
  struct stat& index_st = seen.index_st;
  seen.summary =
      what_holds(ops, record.summary, &record.old_summary, record.new_summary, &summary_st);
  if (seen.summary == At::UNREADABLE) {
    seen.unreadable = &record.summary;
    seen.error = errno;
  }
  seen.index = what_holds(ops, record.index, &record.old_index, record.new_index, &index_st);
  if (seen.index == At::UNREADABLE && !seen.unreadable) {
    seen.unreadable = &record.index;
    seen.error = errno;
  }
  seen.summary_copy = find_copy(ops, run.names, record.summary, record.new_summary, summary_st,
                                &seen, &seen.summary_copy_st);
  seen.index_copy = find_copy(ops, run.names, record.index, record.new_index, index_st, &seen,
                              &seen.index_copy_st);
  return seen;
}

enum class Action { FINISH, DROP, REFUSE };

bool gone_or_replaced(At at) {
  return at == At::ABSENT || at == At::OTHER;
}

// The recovery's table, the first row that fits. "copy": the run's whole
// new file stands beside the mailbag file, under either of its names.
//   summary file       index file         action
//   new, or old+copy   new, or old+copy   finish: each copy takes its name
//   old                old                drop: the run never passed its commit
//                                         point, or its copies were lost
//   gone or other      gone or other      drop: the mailbag is gone, or a new
//                                         one stands in its place
//   anything else                         refuse: a mix that nothing explains
Action decide(const Seen& seen, const Record& record, Fault* refusal) {
  auto ready = [](At at, const std::string* copy) {
    return at == At::NEW || (at == At::OLD && copy);
  };
  if (ready(seen.summary, seen.summary_copy) && ready(seen.index, seen.index_copy))
    return Action::FINISH;
  if (seen.summary == At::OLD && seen.index == At::OLD) return Action::DROP;
  if (gone_or_replaced(seen.summary) && gone_or_replaced(seen.index)) return Action::DROP;
  // One file replaced and the other not; or, with neither replaced, one
  // file new and the other old without its copy.
  if (gone_or_replaced(seen.summary) || gone_or_replaced(seen.index))
    fail(refusal, gone_or_replaced(seen.summary) ? record.summary : record.index, 0, CHANGED_SINCE);
  else
    fail(refusal, seen.summary == At::OLD ? record.summary : record.index, 0, COPY_GONE);
  return Action::REFUSE;
}

// Removes the names of |run| that are still there, but a directory;
// false (errno set) where one of them stays.
bool remove_names(FileOps& ops, const Leftover& run, const std::string** failed) {
  for (const std::string& name : run.names) {
    struct stat st {};
    if (ops.stat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      *failed = &name;
      return false;
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (ops.remove(name.c_str()) != 0 && errno != ENOENT) {
      *failed = &name;
      return false;
    }
  }
  return true;
}

// Whether the file |name| is append-only or immutable; errno is EPERM then.
bool refuses_changes(FileOps& ops, const std::string& name) {
  int fd = ops.open_read(name.c_str());
  if (fd < 0) return false;
  bool refuses = ops.refuses_changes(fd);
  ops.close(fd);
  if (refuses) errno = EPERM;
  return refuses;
}

// Whether a directory stands at |name|: it is left alone.
bool is_directory(FileOps& ops, const std::string& name) {
  struct stat st {};
  return ops.stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finishes a run from its copies: each takes the name that carries the
// record, if it has not yet, then its mailbag file's name. Before each
// rename both mailbag files and the copy are looked at again: a new packet
// unzipped meanwhile is never overwritten.
bool finish(FileOps& ops, const Leftover& run, const Seen& seen, bool* renamed, Fault* fault) {
  Commit commit;
  commit.record = run.record;
  commit.summary.target = run.record.summary;
  commit.index.target = run.record.index;
  commit.watched = true;
  name_files(&commit);
  struct Side {
    NewFile* file;
    At at;
    const struct stat* target_st;
    const std::string* copy;
    const struct stat* copy_st;
  };
  const Side sides[] = {
      {&commit.summary, seen.summary, &seen.summary_st, seen.summary_copy, &seen.summary_copy_st},
      {&commit.index, seen.index, &seen.index_st, seen.index_copy, &seen.index_copy_st}};
  for (const Side& side : sides) {
    NewFile& file = *side.file;
    file.target_absent = side.at == At::ABSENT;
    file.target_seen = *side.target_st;
    if (side.at == At::NEW || !side.copy) continue;
    // A file that no rename can replace or move, found only once the other
    // had taken its name, would leave the pair mixed.
    if (refuses_changes(ops, file.target) || refuses_changes(ops, *side.copy))
      return fail(fault, file.target, errno);
    file.at = *side.copy == file.fresh ? &file.fresh : &file.recorded;
    file.at_seen = *side.copy_st;
    *renamed = true;
  }
  // A step failed on |failed|, or found it changed: |commit| ends here.
  if (const std::string* failed = go_forward(ops, &commit))
    return commit.changed ? fail(fault, *failed, 0, CHANGED_DURING) : fail(fault, *failed, errno);
  if (ops.remove(commit.marker.c_str()) == 0 || errno == ENOENT) return true;
  int reason = errno;
  if (is_directory(ops, commit.marker)) return true;
  return fail(fault, commit.marker, reason);
}

// Recovers one run; false, with |refused| filled in, where it is left as it is.
bool recover_run(FileOps& ops, const Leftover& run, std::vector<Recovered>* recovered,
                 Refused* refused) {
  refused->index = run.index;
  // Where the run's files are left for the user to settle, the message
  // names them.
  refused->fault.run = run.id;
  if (run.legacy) return fail(&refused->fault, run.index, 0, LEGACY);
  if (run.torn) return fail(&refused->fault, run.index, 0, TORN);
  Fault& failure = refused->fault;
  const std::string* failed = nullptr;
  if (!run.recorded) {
    // A run stopped before its commit point: its new files alone are left.
    bool any_file = false;
    for (const std::string& name : run.names) {
      struct stat st {};
      any_file = any_file || (ops.stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
    }
    if (!any_file) return true;
    if (!remove_names(ops, run, &failed))
      return failure.run.clear(), fail(&failure, *failed, errno);
    recovered->push_back({run.index, "", Recovered::CLEARED});
    return true;
  }
  Seen seen = see(ops, run);
  if (seen.unreadable) {
    failure.run.clear();
    return fail(&failure, *seen.unreadable, seen.error);
  }
  Action action = decide(seen, run.record, &failure);
  if (action == Action::REFUSE) return false;
  failure.run.clear();
  bool renamed = false;
  if (action == Action::FINISH && !finish(ops, run, seen, &renamed, &failure)) return false;
  if (!remove_names(ops, run, &failed)) return fail(&failure, *failed, errno);
  recovered->push_back(
      {run.record.index, run.record.summary, renamed ? Recovered::FINISHED : Recovered::CLEARED});
  return true;
}

// The file system's own clock, read from a file made now: a share's clock
// may run ahead of or behind the machine's. The file is made as the
// owner of |owned_by| would make it: a stop leaves it for them to remove.
// |step| is how finely the file system dates its files: whole seconds,
// or FAT's two, where the probe's date has no fraction.
bool file_system_now(FileOps& ops, const std::string& index, const std::string& owned_by,
                     timespec* now, int64_t* step) {
  // A name that went meanwhile leaves the probe to the runner.
  struct stat owner {};
  if (ops.stat(owned_by.c_str(), &owner) != 0) owner = {};
  std::string probe = new_file_name(index, random_id());
  int fd = ops.create(probe.c_str(), PRIVATE_MODE, owner.st_uid, owner.st_gid);
  if (fd < 0) return false;
  struct stat st {};
  bool stated = ops.fstat(fd, &st) == 0;
  ops.close(fd);
  ops.remove(probe.c_str());
  *now = st.st_mtim;
  *step = st.st_mtim.tv_nsec == 0 ? COARSE_STEP_NS : FINE_STEP_NS;
  return stated;
}

// Whether any name of |run| is young by the file system's clock |now|, in
// nanoseconds: dated within the last |seconds|, or no further ahead than
// the file system's |step|. A live run's files are dated by that clock,
// now; a date further ahead was set by a program (touch, cp -p, tar,
// unzip) and never keeps a run waiting.
bool young(FileOps& ops, const Leftover& run, int64_t now, int seconds, int64_t step) {
  for (const std::string& name : run.names) {
    struct stat st {};
    if (ops.stat(name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    for (const timespec& time : {st.st_mtim, st.st_ctim}) {
      int64_t at = int64_t{time.tv_sec} * NS + time.tv_nsec;
      if (at > now - int64_t{seconds} * NS && at <= now + step) return true;
    }
  }
  return false;
}

// The runner's own names among |names|, and the mailbag owner's: the new
// files of a run by root are given the old files' owner. Another user's
// name is never acted on, and stops nothing: it could have been planted to
// put that user's file in the mailbag's place, or to keep the mailbag from
// being sorted.
// A directory at a run's name is no run's file, whoever made it: it goes
// into |directories| and stops nothing.
bool own_names(FileOps& ops, std::vector<std::string>* names, std::vector<std::string>* directories,
               Fault* fault) {
  std::vector<std::string> own;
  directories->clear();
  for (const Leftover& run : find_leftovers(*names)) {
    for (const std::string& name : run.names) {
      struct stat st {};
      struct stat target {};
      if (ops.stat(name.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(fault, name, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        directories->push_back(name);
        continue;
      }
      bool by_owner = ops.stat(name.substr(1, 12).c_str(), &target) == 0 &&
                      S_ISREG(target.st_mode) && target.st_uid == st.st_uid;
      if (st.st_uid == geteuid() || by_owner) own.push_back(name);
    }
  }
  *names = std::move(own);
  return true;
}

// Where the file system has no lock, a run whose file is young may be a
// live one: it is waited for as a lock would be, and its id goes into
// |busy| if it is still young then. Each look after the first reads the
// directory afresh, since a live run may have named more files meanwhile,
// and its last may be gone: |runs| and |busy| come from the same look.
// |waiting| is called once, when the wait begins.
bool wait_for_live_runs(FileOps& ops, const DirectoryLock& lock, std::vector<Leftover>* runs,
                        std::vector<std::string>* busy, std::vector<std::string>* left_alone,
                        void (*waiting)(), Fault* fault) {
  timespec fs_start{}, start{};
  int64_t step = 0;
  if (runs->empty()) return true;
  const Leftover& first = runs->front();
  if (!file_system_now(ops, first.index, first.names.front(), &fs_start, &step))
    return fail(fault, first.index, errno);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (bool told = false;; told = true) {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The file system's clock now, as it was at the probe and has run since.
    int64_t now = (int64_t{fs_start.tv_sec} + (mono.tv_sec - start.tv_sec)) * NS +
                  fs_start.tv_nsec + (mono.tv_nsec - start.tv_nsec);
    busy->clear();
    for (const Leftover& run : *runs)
      if (young(ops, run, now, lock.wait_seconds, step)) busy->push_back(run.id);
    if (busy->empty()) return true;
    if (!told && waiting) waiting();
    if (!wait_a_moment(start, lock.wait_seconds)) return true;
    std::vector<std::string> names;
    if (!ops.list(&names)) return fail(fault, SCAN_NAME, errno);
    if (!own_names(ops, &names, left_alone, fault)) return false;
    *runs = find_leftovers(names);
  }
}

// The old pair's descriptors, closed once the new files are written, and
// on every way out before that.
struct OldFiles {
  FileOps& ops;
  int fds[2];
  OldFiles(FileOps& file_ops, int summary, int index) : ops(file_ops), fds{summary, index} {}
  OldFiles(const OldFiles&) = delete;
  OldFiles& operator=(const OldFiles&) = delete;
  ~OldFiles() { close(); }
  // Only read from: a failed close loses nothing.
  void close() {
    for (int& fd : fds) {
      if (fd >= 0) ops.close(fd);
      fd = -1;
    }
  }
};

// What stands once a commit has failed, where another run (one without
// the lock, or through another FUSE mount) may have moved the run's files
// on while it stood still: where none of the run's names is left, the
// pair is told by its bytes, as a recovery tells it. Through FUSE, a file
// renamed by another client may show another inode number.
Fault::Stands what_stands(FileOps& ops, const Commit& commit, bool left) {
  Fault::Stands otherwise = left ? Fault::LEFT : Fault::AS_THEY_WERE;
  struct stat st {};
  if (commit.marker.empty()) return otherwise;
  for (const std::string* name : {&commit.marker, &commit.summary.fresh, &commit.summary.recorded,
                                  &commit.index.fresh, &commit.index.recorded}) {
    if (ops.stat(name->c_str(), &st) == 0 || errno != ENOENT) return otherwise;
  }
  const Record& record = commit.record;
  At summary = what_holds(ops, commit.summary.target, &record.old_summary, record.new_summary, &st);
  At index = what_holds(ops, commit.index.target, &record.old_index, record.new_index, &st);
  if (summary == At::UNREADABLE || index == At::UNREADABLE) return otherwise;
  // A pair sorted already is its own new pair: its bytes tell nothing of
  // who wrote them, and it stands as it was.
  if (summary == At::OLD && index == At::OLD) return Fault::AS_THEY_WERE;
  if (summary == At::NEW && index == At::NEW) return Fault::FINISHED;
  return Fault::CHANGED;
}

}  // namespace

bool commit_pair(FileOps& ops, const NewPair& pair, Fault* fault) {
  OldFiles old_files(ops, pair.old_summary_fd, pair.old_index_fd);
  Commit commit;
  commit.summary.target = pair.mailbag->summary_name;
  commit.index.target = pair.mailbag->index_name;
  const struct stat* opened[] = {&pair.mailbag->summary_opened, &pair.mailbag->index_opened};
  const std::string* targets[] = {&commit.summary.target, &commit.index.target};
  for (int i = 0; i < 2; i++) {
    // A file that nobody may write is never replaced, even by a user whom
    // the system would let replace it.
    if ((opened[i]->st_mode & 0222) == 0) return fail(fault, *targets[i], EACCES);
  }
  // A directory, or a file, that is append-only or immutable takes no new
  // name, or gives none up: the change could be neither finished nor undone.
  if (ops.directory_refuses_changes()) return fail(fault, commit.summary.target, EPERM);
  if (ops.refuses_changes(pair.old_summary_fd)) return fail(fault, commit.summary.target, EPERM);
  if (ops.refuses_changes(pair.old_index_fd)) return fail(fault, commit.index.target, EPERM);
  commit.record = {
      random_id(), commit.index.target, commit.summary.target, pair.old_index, {}, pair.old_summary,
      {}};
  commit.summary.fresh = new_file_name(commit.summary.target, commit.record.id);
  commit.index.fresh = new_file_name(commit.index.target, commit.record.id);
  auto block = std::make_unique_for_overwrite<unsigned char[]>(COPY_BLOCK);

  const std::string* failed = nullptr;
  const char* why = nullptr;
  try {
    failed = make_summary(ops, pair, &commit, block.get());
    if (!failed) failed = make_index(ops, pair, &commit);
    old_files.close();
    if (!failed && (failed = changed_file(ops, pair, commit)) && errno == 0) why = CHANGED;
    if (!failed) name_files(&commit);
    if (!failed) failed = go_forward(ops, &commit);
  } catch (const std::bad_alloc&) {
    // Memory kept from the run fails the commit like any step.
    errno = ENOMEM;
    failed = &commit.summary.target;
  }
  // The pair is whole and on disk: a marker that cannot be removed now is
  // removed by the next run.
  if (!failed) return ops.remove(commit.marker.c_str()), true;
  fail(fault, *failed, why ? 0 : errno, why);
  // From the commit point on, only the next run can go on: it finds the
  // record under either name.
  fault->stands = what_stands(ops, commit, commit.committed || !undo(ops, &commit));
  return false;
}

bool has_leftovers(const std::vector<std::string>& names) {
  return !find_leftovers(names).empty();
}

bool ready_to_recover(FileOps& ops, const DirectoryLock& lock,
                      const std::vector<std::string>& names, std::vector<Leftover>* runs,
                      std::vector<Refused>* refused, std::vector<std::string>* left_alone,
                      Fault* fault, void (*waiting)()) {
  std::vector<std::string> own = names;
  if (!own_names(ops, &own, left_alone, fault)) return false;
  *runs = find_leftovers(own);
  // The wait makes a file to read the file system's clock: not where the
  // recovery would refuse to act anyway.
  if (!lock.none || runs->empty() || ops.directory_refuses_changes()) return true;
  std::vector<std::string> busy;
  if (!wait_for_live_runs(ops, lock, runs, &busy, left_alone, waiting, fault)) return false;
  std::erase_if(*runs, [&](const Leftover& run) {
    if (std::find(busy.begin(), busy.end(), run.id) == busy.end()) return false;
    Refused refusal;
    refusal.index = run.index;
    refusal.fault.file = run.index;
    refusal.busy = true;
    refused->push_back(refusal);
    return true;
  });
  return true;
}

void recover(FileOps& ops, const std::vector<Leftover>& runs, std::vector<Recovered>* recovered,
             std::vector<Refused>* refused) {
  if (runs.empty()) return;
  if (ops.directory_refuses_changes()) {
    for (const Leftover& run : runs) {
      Refused refusal;
      refusal.index = run.index;
      fail(&refusal.fault, run.index, EPERM);
      refused->push_back(refusal);
    }
    return;
  }
  for (const Leftover& run : runs) {
    Refused refusal;
    if (!recover_run(ops, run, recovered, &refusal)) refused->push_back(refusal);
  }
}

std::string describe(const Fault& fault) {
  std::string reason = fault.why ? fault.why : strerror(fault.error);
  if (fault.stands == Fault::LEFT) reason += LEFT;
  if (fault.stands == Fault::FINISHED) reason += FINISHED_BY_OTHER;
  if (fault.stands == Fault::CHANGED) reason += CHANGED_BESIDE;
  if (!fault.run.empty())
    reason += "; keep what you want of the files named .*." + fault.run + ".* and remove them";
  return reason;
}
