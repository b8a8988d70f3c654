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
//  2. neither old file may have changed meanwhile;
//  3. the commit point: an empty marker that carries the sort's record is
//     made, each new file is renamed to the name that carries the record
//     too (record.h), and the directory is put on disk;
//  4. each new file, the summary file's first, is renamed to its mailbag
//     file's name;
//  5. the directory is put on disk.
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
constexpr size_t COPY_BLOCK = 65536;
constexpr char CHANGED[] = "it changed during the run";
constexpr char CHANGED_SINCE[] = "it changed after an interrupted run and its pair did not";
constexpr char COPY_GONE[] = "the copy an interrupted run made of it is gone";
constexpr char LEGACY[] = "an interrupted jov-sort 1.2.0 left files beside it";
constexpr char TORN[] = "the records of an interrupted run disagree";
constexpr char LEFT[] = "; the next run makes the pair whole";
// What a directory that cannot be read is named as.
constexpr char SCAN_NAME[] = "MAIL?IDX.JOV";

// One new file on its way from its first name to its mailbag file's name.
struct NewFile {
  std::string target;
  std::string fresh;                // ".NAME.ID.new"
  std::string recorded;             // the name that carries the record
  const std::string* at = nullptr;  // the name it has now; null once it has |target|
};

// A pair of new files and the record of their sort; a recovery makes one
// of what a stopped run left, and goes on with it.
struct Commit {
  Record record;
  NewFile summary;
  NewFile index;
  std::string marker;      // the record alone, until both files are in place
  bool committed = false;  // the record is on disk under every name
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
bool give_owner_of(FileOps& ops, const std::string& copy, int fd) {
  struct stat owner {};
  struct stat now {};
  return ops.stat(copy.c_str(), &owner) == 0 && ops.fstat(fd, &now) == 0 &&
         ((now.st_uid == owner.st_uid && now.st_gid == owner.st_gid) ||
          ops.set_owner(fd, owner.st_uid, owner.st_gid) == 0);
}

// Step 1 for the summary file: the old file's preamble, then the new list.
const std::string* make_summary(FileOps& ops, const NewPair& pair, Commit* commit,
                                unsigned char* block) {
  NewFile& file = commit->summary;
  int fd = ops.create(file.fresh.c_str(), PRIVATE_MODE);
  if (fd < 0) return &file.target;
  file.at = &file.fresh;
  Writer writer{ops, fd, {}};
  bool done = writer.copy(pair.old_summary_fd, pair.preamble, block) &&
              writer.copy(pair.list, block) &&
              give_old_attributes(ops, fd, file.target, pair.mailbag->summary_opened) &&
              sync_file(ops, fd) == 0;
  commit->record.new_summary = {writer.size, writer.size, writer.hash.value()};
  return close_after(ops, fd, done) ? nullptr : &file.target;
}

// Step 1 for the index file, whole once the list has been written.
const std::string* make_index(FileOps& ops, const NewPair& pair, Commit* commit) {
  NewFile& file = commit->index;
  int fd = ops.create(file.fresh.c_str(), PRIVATE_MODE);
  if (fd < 0) return &file.target;
  file.at = &file.fresh;
  Writer writer{ops, fd, {}};
  bool done = writer.put(pair.index) &&
              give_old_attributes(ops, fd, file.target, pair.mailbag->index_opened) &&
              sync_file(ops, fd) == 0;
  commit->record.new_index = {writer.size, writer.size, writer.hash.value()};
  return close_after(ops, fd, done) ? nullptr : &file.target;
}

// True when |name| is still the file described by |opened|, unchanged: the
// same file, size, modification and change time.
bool unchanged(FileOps& ops, const std::string& name, const struct stat& opened) {
  struct stat now {};
  if (ops.stat(name.c_str(), &now) != 0) return false;
  errno = 0;
  return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
         now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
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

// Steps 3 to 5, from wherever |commit| stands: a recovery finishes a
// stopped run with them. Each record name is on disk under both files
// before either takes its mailbag name.
const std::string* go_forward(FileOps& ops, Commit* commit) {
  bool renamed = false;
  if (commit->summary.at == &commit->summary.fresh || commit->index.at == &commit->index.fresh) {
    // The record's own name outlives both files' record names: a user who
    // removes the one new file not yet in place leaves a run that a later
    // run still knows to be half done.
    int fd = ops.create(commit->marker.c_str(), PRIVATE_MODE);
    if (fd < 0 && errno != EEXIST) return &commit->summary.target;
    const NewFile& copy = commit->summary.at ? commit->summary : commit->index;
    if (fd >= 0 && !close_after(ops, fd, give_owner_of(ops, *copy.at, fd)))
      return &commit->summary.target;
  }
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (file->at != &file->fresh) continue;
    if (ops.rename(file->fresh.c_str(), file->recorded.c_str()) != 0) return &file->target;
    file->at = &file->recorded;
    renamed = true;
  }
  if (renamed && sync_directory(ops) != 0) return &commit->summary.target;
  commit->committed = true;
  for (NewFile* file : {&commit->summary, &commit->index}) {
    if (!file->at) continue;
    if (ops.rename(file->at->c_str(), file->target.c_str()) != 0) return &file->target;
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
  const std::string* summary_copy = nullptr;  // a whole new file of the run, under this name
  const std::string* index_copy = nullptr;
  const std::string* unreadable = nullptr;  // the mailbag file whose name could not be read
  int error = 0;
};

// The run's whole new file for |target| among |names|, if any: a regular
// file with the record's bytes, and no name beside the run's own and the
// mailbag file's (a rename may leave two).
const std::string* find_copy(FileOps& ops, const std::vector<std::string>& names,
                             const std::string& target, const FileId& fresh,
                             const struct stat& target_st, Seen* seen) {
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
    if (candidate.st.st_nlink <= explained) return candidate.name;
  }
  return nullptr;
}

Seen see(FileOps& ops, const Leftover& run) {
  const Record& record = run.record;
  Seen seen;
  struct stat summary_st {};
  struct stat index_st {};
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
  seen.summary_copy =
      find_copy(ops, run.names, record.summary, record.new_summary, summary_st, &seen);
  seen.index_copy = find_copy(ops, run.names, record.index, record.new_index, index_st, &seen);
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

// Finishes a run from its copies: each takes the name that carries the
// record, if it has not yet, then its mailbag file's name.
const std::string* finish(FileOps& ops, const Leftover& run, const Seen& seen, bool* renamed) {
  Commit commit;
  commit.record = run.record;
  commit.summary.target = run.record.summary;
  commit.index.target = run.record.index;
  name_files(&commit);
  const std::pair<NewFile*, const std::string*> files[] = {{&commit.summary, seen.summary_copy},
                                                           {&commit.index, seen.index_copy}};
  const std::string* targets[] = {&run.record.summary, &run.record.index};
  for (int i = 0; i < 2; i++) {
    auto [file, copy] = files[i];
    bool in_place = (i == 0 ? seen.summary : seen.index) == At::NEW;
    if (in_place || !copy) continue;
    // A file that no rename can replace or move, found only once the other
    // had taken its name, would leave the pair mixed.
    if (refuses_changes(ops, *targets[i]) || refuses_changes(ops, *copy)) return targets[i];
    file->at = *copy == file->fresh ? &file->fresh : &file->recorded;
    *renamed = true;
  }
  // The file a step failed on, named as the record names it: |commit| ends
  // here.
  const std::string* failed = go_forward(ops, &commit);
  if (failed) return failed == &commit.index.target ? targets[1] : targets[0];
  if (ops.remove(commit.marker.c_str()) == 0 || errno == ENOENT) return nullptr;
  int reason = errno;
  auto marker = std::find(run.names.begin(), run.names.end(), commit.marker);
  errno = reason;
  return marker != run.names.end() ? &*marker : targets[0];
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
  if (action == Action::FINISH && (failed = finish(ops, run, seen, &renamed)))
    return fail(&failure, *failed, errno);
  if (!remove_names(ops, run, &failed)) return fail(&failure, *failed, errno);
  recovered->push_back(
      {run.record.index, run.record.summary, renamed ? Recovered::FINISHED : Recovered::CLEARED});
  return true;
}

// The file system's own clock, read from a file made now: a share's clock
// may run ahead of or behind the machine's.
bool file_system_now(FileOps& ops, const std::string& index, timespec* now) {
  std::string probe = new_file_name(index, random_id());
  int fd = ops.create(probe.c_str(), PRIVATE_MODE);
  if (fd < 0) return false;
  struct stat st {};
  bool stated = ops.fstat(fd, &st) == 0;
  ops.close(fd);
  ops.remove(probe.c_str());
  *now = st.st_mtim;
  return stated;
}

// Whether any name of |run| is younger than |seconds| by the file system's
// clock |now|, in nanoseconds. A name dated in the future counts as young.
bool young(FileOps& ops, const Leftover& run, int64_t now, int seconds) {
  for (const std::string& name : run.names) {
    struct stat st {};
    if (ops.stat(name.c_str(), &st) != 0) continue;
    for (const timespec& time : {st.st_mtim, st.st_ctim}) {
      int64_t at = int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
      if (now - at < int64_t{seconds} * 1000000000) return true;
    }
  }
  return false;
}

// Where the file system has no lock, a run whose file is younger than the
// lock's wait may be a live one: it is waited for as a lock would be, and
// its id goes into |busy| if it is still young then.
bool wait_for_live_runs(FileOps& ops, const DirectoryLock& lock, const std::vector<Leftover>& runs,
                        std::vector<std::string>* busy, Fault* fault) {
  timespec fs_start{}, start{};
  if (runs.empty()) return true;
  if (!file_system_now(ops, runs.front().index, &fs_start))
    return fail(fault, runs.front().index, errno);
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The file system's clock now, as it was at the probe and has run since.
    int64_t now = (int64_t{fs_start.tv_sec} + (mono.tv_sec - start.tv_sec)) * 1000000000 +
                  fs_start.tv_nsec + (mono.tv_nsec - start.tv_nsec);
    busy->clear();
    for (const Leftover& run : runs)
      if (young(ops, run, now, lock.wait_seconds)) busy->push_back(run.id);
    if (busy->empty() || !wait_a_moment(start, lock.wait_seconds)) return true;
  }
}

// The runner's own names among |names|, and the mailbag owner's: the new
// files of a run by root are given the old files' owner. Another user's
// name is never acted on, and stops nothing: it could have been planted to
// put that user's file in the mailbag's place, or to keep the mailbag from
// being sorted.
bool own_names(FileOps& ops, std::vector<std::string>* names, Fault* fault) {
  std::vector<std::string> own;
  for (const Leftover& run : find_leftovers(*names)) {
    for (const std::string& name : run.names) {
      struct stat st {};
      struct stat target {};
      if (ops.stat(name.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return fail(fault, name, errno);
      }
      bool by_owner = ops.stat(name.substr(1, 12).c_str(), &target) == 0 &&
                      S_ISREG(target.st_mode) && target.st_uid == st.st_uid;
      if (st.st_uid == geteuid() || by_owner) own.push_back(name);
    }
  }
  *names = std::move(own);
  return true;
}

}  // namespace

bool commit_pair(FileOps& ops, const NewPair& pair, Fault* fault) {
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
  fault->left = commit.committed || !undo(ops, &commit);
  return false;
}

bool has_leftovers(const std::vector<std::string>& names) {
  return !find_leftovers(names).empty();
}

bool ready_to_recover(FileOps& ops, const DirectoryLock& lock,
                      const std::vector<std::string>& names, std::vector<Leftover>* runs,
                      std::vector<Refused>* refused, Fault* fault) {
  std::vector<std::string> own = names;
  if (!own_names(ops, &own, fault)) return false;
  *runs = find_leftovers(own);
  // The wait makes a file to read the file system's clock: not where the
  // recovery would refuse to act anyway.
  if (!lock.none || runs->empty() || ops.directory_refuses_changes()) return true;
  std::vector<std::string> busy;
  if (!wait_for_live_runs(ops, lock, *runs, &busy, fault)) return false;
  // A live run may have named more files meanwhile, and its last may be gone.
  if (!ops.list(&own)) return fail(fault, SCAN_NAME, errno);
  if (!own_names(ops, &own, fault)) return false;
  *runs = find_leftovers(own);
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
  if (fault.left) reason += LEFT;
  if (!fault.run.empty())
    reason += "; keep what you want of the files named .*." + fault.run + ".* and remove them";
  return reason;
}
