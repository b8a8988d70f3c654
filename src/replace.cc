#include "replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "bytes.h"
#include "console.h"

// A change of the pair, step by step (replace_mailbag):
//  1. record what a later run needs: the names of both files and what the
//     old files were; the record is on disk before the change gives any
//     other file a name;
//  2. make each new file, unnamed where the file system allows, give it the
//     old file's owner, attributes and mode, put it on disk, then name it
//     ".NAME.ID.new";
//  3. check that neither old file changed meanwhile;
//  4. for the summary file, then the index file: give the old file the
//     second name ".NAME.ID.old" (or move it there where the file system
//     has no second names), then rename the new file to NAME;
//  5. put the directory on disk;
//  6. remove both ".old" names, then the record.
// Each name tells where its file stands, so one rule undoes a change that
// failed and one recovers a change that was stopped (recover): once a new
// file has taken its name, the change goes forward, otherwise back.

namespace {

constexpr int NAME_TRIES = 100;
constexpr mode_t PRIVATE_MODE = 0600;
constexpr size_t COPY_BLOCK = 65536;
constexpr size_t RECORD_LIMIT = 1024;  // a record is far smaller
constexpr char RECORD_HEADER[] = "jov-sort recovery record 1\n";
constexpr char NEW_SUFFIX[] = ".new";
constexpr char OLD_SUFFIX[] = ".old";
constexpr char RECORD_SUFFIX[] = ".run";
constexpr size_t NAME_SIZE = 12;
constexpr size_t ID_SIZE = 12;
// ".MAILAIDX.JOV.0123456789ab.run"
constexpr size_t RECORD_NAME_SIZE = 1 + NAME_SIZE + 1 + ID_SIZE + sizeof RECORD_SUFFIX - 1;
constexpr char CHANGED[] = "it changed during the run";
constexpr char CHANGED_SINCE[] = "it changed after an interrupted run";
constexpr char UNREADABLE[] = "the record of an interrupted run cannot be read";
constexpr char OTHERS[] = "the record of an interrupted run is another user's";
// What a failed look for records names: the index files it looked for.
constexpr char SCAN_NAME[] = "MAIL?IDX.JOV";

// One mailbag file on its way from the old file to the new one.
struct Change {
  std::string target;  // the mailbag file's name
  std::string fresh;   // the new file's name until it takes |target|
  std::string kept;    // the old file's name once it has given |target| up
  uint64_t old_size = 0;
  timespec old_mtime{};
  bool made = false;  // this run made the new file, which is |made_as|
  struct stat made_as {};
};

// Every name and every byte a change writes, made before the change takes
// its first name, so that nothing can fail for want of memory once it has.
struct Plan {
  std::string record;
  std::string record_text;
  timespec recorded{};  // when the record was written, as its file tells
  Change summary;
  Change index;
  std::unique_ptr<unsigned char[]> block;  // what goes to a new file passes through it
};

std::string hidden_name(const std::string& target, const std::string& id, const char* suffix) {
  return "." + target + "." + id + suffix;
}

// A hidden name is longer than 12 characters, so no search for a mailbag
// file ever finds one; its random part keeps a name planted beside the
// mailbag from being taken for it.
std::string random_id() {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random =
        (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^ ++counter) *
        0x9E3779B97F4A7C15ULL;
  }
  char id[ID_SIZE + 1];
  snprintf(id, sizeof id, "%012" PRIx64, static_cast<uint64_t>(random & 0xFFFFFFFFFFFFULL));
  return id;
}

void name_plan(Plan* plan, const std::string& id) {
  plan->record = hidden_name(plan->index.target, id, RECORD_SUFFIX);
  for (Change* change : {&plan->summary, &plan->index}) {
    change->fresh = hidden_name(change->target, id, NEW_SUFFIX);
    change->kept = hidden_name(change->target, id, OLD_SUFFIX);
  }
}

std::string record_text(const Plan& plan) {
  std::string text = RECORD_HEADER + plan.summary.target + "\n" + plan.index.target + "\n";
  for (const Change* change : {&plan.summary, &plan.index}) {
    char line[96];
    snprintf(line, sizeof line, "%" PRIu64 " %lld %ld\n", change->old_size,
             static_cast<long long>(change->old_mtime.tv_sec), change->old_mtime.tv_nsec);
    text += line;
  }
  return text;
}

bool is_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names the directory search would take: 12 bytes, "mail" and
// "idx.jov" or "summary" and ".jov" around the letter, in any case.
bool is_file_name(const std::string& name, const char* before, const char* after) {
  if (name.size() != NAME_SIZE || name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return false;
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  size_t letter = strlen(before);
  return folded.compare(0, letter, before) == 0 &&
         folded.compare(letter + 1, NAME_SIZE, after) == 0;
}

bool is_record_name(const std::string& name) {
  return name.size() == RECORD_NAME_SIZE && name[0] == '.' &&
         is_file_name(name.substr(1, NAME_SIZE), "mail", "idx.jov") && name[1 + NAME_SIZE] == '.' &&
         is_hex(name.substr(2 + NAME_SIZE, ID_SIZE)) &&
         name.compare(2 + NAME_SIZE + ID_SIZE, std::string::npos, RECORD_SUFFIX) == 0;
}

// Reads a record back into |plan|; false for anything but a whole record
// whose names are those of a mailbag.
bool parse_record(const std::string& name, const std::string& text, Plan* plan) {
  size_t header = sizeof RECORD_HEADER - 1;
  size_t names_end = header + 2 * (NAME_SIZE + 1);
  if (text.size() < names_end || text.compare(0, header, RECORD_HEADER) != 0 ||
      text[header + NAME_SIZE] != '\n' || text[names_end - 1] != '\n')
    return false;
  plan->summary.target = text.substr(header, NAME_SIZE);
  plan->index.target = text.substr(header + NAME_SIZE + 1, NAME_SIZE);
  if (plan->index.target != name.substr(1, NAME_SIZE) ||
      !is_file_name(plan->index.target, "mail", "idx.jov") ||
      !is_file_name(plan->summary.target, "summary", ".jov") ||
      fold(static_cast<unsigned char>(plan->summary.target[7])) !=
          fold(static_cast<unsigned char>(plan->index.target[MAILBAG_LETTER_POSITION])))
    return false;
  std::string rest = text.substr(names_end);
  const char* at = rest.c_str();
  for (Change* change : {&plan->summary, &plan->index}) {
    unsigned long long old_size = 0;
    long long seconds = 0;
    long nanoseconds = 0;
    int used = 0;
    if (sscanf(at, "%llu %lld %ld\n%n", &old_size, &seconds, &nanoseconds, &used) != 3 ||
        used == 0 || at[used - 1] != '\n')
      return false;
    change->old_size = old_size;
    change->old_mtime = {static_cast<time_t>(seconds), nanoseconds};
    at += used;
  }
  if (*at != '\0' || rest.size() != static_cast<size_t>(at - rest.c_str())) return false;
  name_plan(plan, name.substr(2 + NAME_SIZE, ID_SIZE));
  plan->record_text = text;
  return true;
}

// Whether the directory holds |name|: 1 or 0, and -1 (errno set) where it
// cannot be told. A name that cannot be looked at is never taken for gone.
int look(const std::string& name) {
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

bool write_all(FileOps& ops, int fd, Bytes data) {
  while (!data.empty()) {
    ssize_t written = ops.write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data = data.subspan(static_cast<size_t>(written));
  }
  return true;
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

// Step 1. The record takes the first name of the change, with an id that no
// name in the directory has yet.
bool write_record(FileOps& ops, Plan* plan, bool* created) {
  int fd = -1;
  for (int i = 0; i < NAME_TRIES && fd < 0; i++) {
    name_plan(plan, random_id());
    if (look(plan->summary.fresh) != 0 || look(plan->summary.kept) != 0 ||
        look(plan->index.fresh) != 0 || look(plan->index.kept) != 0) {
      errno = EEXIST;
      continue;
    }
    fd = ops.create(plan->record.c_str(), PRIVATE_MODE);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  *created = true;
  const auto* text = reinterpret_cast<const unsigned char*>(plan->record_text.data());
  // The record's name is on disk too before the change names anything else:
  // a file system that keeps no order among its changes (ext2, FAT) could
  // otherwise keep a later name and lose the record.
  return close_after(ops, fd,
                     write_all(ops, fd, Bytes(text, plan->record_text.size())) &&
                         sync_file(ops, fd) == 0) &&
         sync_directory(ops) == 0;
}

// Copies the first |size| bytes of |from| a block at a time, so that no
// preamble, however long, has to fit in memory. A file that got shorter
// meanwhile gives fewer: the check before the change refuses it.
bool copy_start(FileOps& ops, int from, uint64_t size, int to, unsigned char* block) {
  for (uint64_t done = 0; done < size;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(COPY_BLOCK, size - done));
    ssize_t got = ops.read_at(from, block, want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (!write_all(ops, to, Bytes(block, static_cast<size_t>(got)))) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes what |list| gives, a block at a time as it is made.
bool copy_list(FileOps& ops, ListSource* list, int to, unsigned char* block) {
  while (size_t made = list->fill(block, COPY_BLOCK))
    if (!write_all(ops, to, Bytes(block, made))) return false;
  return true;
}

// A new file owned by anyone else than the old one could lock its owner or
// group out of the mailbag, so a run that cannot give it theirs fails. The
// owner first: changing it may clear the set-id bits; the mode last: an
// access control list sets the mode bits too. What already matches is not
// set again, since some file systems (FAT) can set neither.
bool give_old_attributes(FileOps& ops, int fd, const std::string& from, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ops.set_owner(fd, old.st_uid, old.st_gid) != 0)
    return false;
  if (ops.copy_attributes(from.c_str(), fd) != 0 || fstat(fd, &now) != 0) return false;
  return (now.st_mode & 07777) == (old.st_mode & 07777) ||
         ops.set_mode(fd, old.st_mode & 07777) == 0;
}

// Step 2. The new file is made unnamed where the file system allows it, so
// that a run stopped while it is written leaves nothing behind; it gets its
// name only once it is whole and on disk. It holds |copied| bytes of |from|,
// then what |list| gives, then |contents|.
bool make_file(FileOps& ops, const Plan& plan, Change* change, const struct stat& old, int from,
               uint64_t copied, ListSource* list, Bytes contents) {
  int fd = ops.create_unnamed(PRIVATE_MODE);
  bool unnamed = fd >= 0;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    fd = ops.create(change->fresh.c_str(), PRIVATE_MODE);
  if (fd < 0) return false;
  unsigned char* block = plan.block.get();
  change->made = fstat(fd, &change->made_as) == 0;
  return close_after(
      ops, fd,
      change->made && copy_start(ops, from, copied, fd, block) &&
          (!list || copy_list(ops, list, fd, block)) && write_all(ops, fd, contents) &&
          give_old_attributes(ops, fd, change->target, old) && sync_file(ops, fd) == 0 &&
          (!unnamed || ops.link(fd, change->fresh.c_str()) == 0));
}

// Step 4 for one file. The old file keeps a second name before the new one
// takes its name, so that the name always leads to a whole file; where the
// file system has no second names, the old file moves aside first, and for
// that moment the name leads nowhere.
bool put_in(FileOps& ops, const Change& change) {
  if (ops.link_name(change.target.c_str(), change.kept.c_str()) != 0) {
    // A tmpfs that is out of inodes has no room for a second name either.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK &&
        errno != ENOSPC)
      return false;
    if (ops.rename(change.target.c_str(), change.kept.c_str()) != 0) return false;
  }
  return ops.rename(change.fresh.c_str(), change.target.c_str()) == 0;
}

bool remove_if_there(FileOps& ops, const std::string& name) {
  int there = look(name);
  return there == 0 || (there == 1 && ops.remove(name.c_str()) == 0);
}

// Step 6. Each name goes only once the one before it is gone, so that the
// record stays as long as anything it explains does.
bool remove_old(FileOps& ops, const Plan& plan, const Change** concerned) {
  for (const Change* change : {&plan.summary, &plan.index}) {
    *concerned = change;
    if (!remove_if_there(ops, change->kept)) return false;
  }
  *concerned = &plan.summary;
  return remove_if_there(ops, plan.record);
}

// Where a file stands in its change, as its three names tell it.
enum class Stage {
  OLD,      // the name holds the old file and no second name was given; or
            // the change is complete and the old file gone: the other file tells
  KEPT,     // the old file has its second name too; the new one waits
  ASIDE,    // the old file is under its second name only; the new one waits
  NEW,      // the new file has the name; the old one has its second name
  UNKNOWN,  // the name is gone, or a name cannot be looked at: nothing the
            // change did explains that
};

Stage stage_of(const Change& change) {
  // The first name that cannot be looked at leaves its reason in errno.
  int target = look(change.target);
  int fresh = target < 0 ? -1 : look(change.fresh);
  int kept = fresh < 0 ? -1 : look(change.kept);
  if (kept < 0) return Stage::UNKNOWN;
  if (target && !kept) return Stage::OLD;
  if (target) return fresh ? Stage::KEPT : Stage::NEW;
  if (fresh && kept) return Stage::ASIDE;
  errno = ENOENT;
  return Stage::UNKNOWN;
}

bool holds_made(const Change& change) {
  struct stat st {};
  if (!change.made || lstat(change.target.c_str(), &st) != 0) return false;
  return st.st_dev == change.made_as.st_dev && st.st_ino == change.made_as.st_ino;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return lstat(a.c_str(), &x) == 0 && lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino && x.st_size == y.st_size;
}

// The one rule to undo: back to the old pair, the last step first. A new
// file that has the name gives it up to its own name again, and the old
// file takes it back (a rename needs no room on disk), so that each state on
// the way is one of the stages above; then the new files and the record go.
// Only names the change made are touched.
bool undo(FileOps& ops, const Plan& plan, const Change** concerned) {
  for (const Change* change : {&plan.index, &plan.summary}) {
    *concerned = change;
    switch (stage_of(*change)) {
      case Stage::NEW:
        // Only the file this run made gives the name up: where a run beside
        // it (on a file system without locks) put another there, it stays.
        if (!holds_made(*change)) return false;
        if (ops.rename(change->target.c_str(), change->fresh.c_str()) != 0) return false;
        [[fallthrough]];
      case Stage::ASIDE:
        if (ops.rename(change->kept.c_str(), change->target.c_str()) != 0) return false;
        break;
      case Stage::KEPT:
        // A second name of the file that holds the name is no copy of its own.
        if (!same_file(change->target, change->kept)) return false;
        if (ops.remove(change->kept.c_str()) != 0) return false;
        break;
      case Stage::OLD:
        break;
      case Stage::UNKNOWN:
        return false;
    }
  }
  for (const Change* change : {&plan.index, &plan.summary}) {
    *concerned = change;
    if (!remove_if_there(ops, change->fresh)) return false;
  }
  // The old names are on disk again before the record that explains the
  // way back goes.
  *concerned = &plan.summary;
  return sync_directory(ops) == 0 && remove_if_there(ops, plan.record);
}

// The one rule to go forward, for a recovery: each new file not yet in
// takes its name as the run would have given it, then steps 5 and 6.
bool finish(FileOps& ops, const Plan& plan, const Change** concerned) {
  for (const Change* change : {&plan.summary, &plan.index}) {
    *concerned = change;
    Stage stage = stage_of(*change);
    int fresh = stage == Stage::OLD ? look(change->fresh) : 0;
    bool done = stage != Stage::UNKNOWN && fresh >= 0;
    if (fresh == 1)
      done = put_in(ops, *change);
    else if (stage == Stage::KEPT || stage == Stage::ASIDE)
      done = ops.rename(change->fresh.c_str(), change->target.c_str()) == 0;
    if (!done) return false;
  }
  *concerned = &plan.summary;
  return sync_directory(ops) == 0 && remove_old(ops, plan, concerned);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether |name| holds the old file of |change| as the interrupted run read
// it: the same size and modification time. A new download is never taken
// for it.
bool holds_old(const std::string& name, const Change& change) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == change.old_size &&
         same_time(st.st_mtim, change.old_mtime);
}

// Whether |name| holds a file written after the record: a new file of the
// change, not an old file or a copy of one put back (cp -p and unzip keep
// a file's times).
bool written_since(const std::string& name, const timespec& recorded) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 &&
         (st.st_mtim.tv_sec > recorded.tv_sec ||
          (st.st_mtim.tv_sec == recorded.tv_sec && st.st_mtim.tv_nsec >= recorded.tv_nsec));
}

// A file's stage as a recovery saw it once, and why it could not tell.
struct Seen {
  Stage stage;
  int reason;  // an errno value where |stage| is UNKNOWN
  int fresh;   // whether the new file has its own name: 1, 0, -1 unknown
};

Seen see(const Change& change) {
  Stage stage = stage_of(change);
  int reason = errno;
  int fresh = stage == Stage::UNKNOWN ? -1 : look(change.fresh);
  if (fresh < 0 && stage != Stage::UNKNOWN) reason = errno;
  return {fresh < 0 ? Stage::UNKNOWN : stage, reason, fresh};
}

// Whether a recovery can go forward (or back) from what it saw, without
// touching a file that is not the change's own; the file that stands in the
// way in |error|.
bool can_settle(const Plan& plan, const Seen (&seen)[2], bool forward, ReplaceError* error) {
  const Change* changes[] = {&plan.summary, &plan.index};
  for (int i = 0; i < 2; i++) {
    const Change* change = changes[i];
    Stage stage = seen[i].stage;
    bool fits = stage != Stage::UNKNOWN;
    if (stage == Stage::KEPT)
      fits = same_file(change->target, change->kept) && holds_old(change->kept, *change);
    if (forward && stage == Stage::OLD && seen[i].fresh == 1)
      fits = holds_old(change->target, *change);
    if (forward && stage == Stage::ASIDE) fits = holds_old(change->kept, *change);
    if (forward && stage == Stage::NEW) fits = written_since(change->target, plan.recorded);
    if (!fits) {
      error->file = change->target;
      error->error = stage == Stage::UNKNOWN ? seen[i].reason : 0;
      error->why = stage == Stage::UNKNOWN ? nullptr : CHANGED_SINCE;
      return false;
    }
  }
  return true;
}

bool read_record(const std::string& name, std::string* text) {
  int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char data[RECORD_LIMIT];
  ssize_t size = read(fd, data, sizeof data);
  int reason = errno;
  close(fd);
  errno = reason;
  if (size < 0) return false;
  text->assign(data, static_cast<size_t>(size));
  return true;
}

// The names the directory holds, in byte order: those that |keep| wants.
// False (errno set) where the directory cannot be read to its end.
template <typename Keep>
bool directory_names(Keep keep, std::vector<std::string>* names) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("."), closedir);
  if (!dir) return false;
  errno = 0;
  while (dirent* entry = readdir(dir.get()))
    if (keep(entry->d_name)) names->emplace_back(entry->d_name);
  if (errno != 0) return false;
  std::sort(names->begin(), names->end());
  return true;
}

// The records of interrupted runs: regular files named as a record is.
bool find_records(std::vector<std::string>* records) {
  records->clear();
  return directory_names(
      [](const char* name) {
        struct stat st {};
        return is_record_name(name) && lstat(name, &st) == 0 && S_ISREG(st.st_mode);
      },
      records);
}

// A file that holds a record's beginning, or nothing, was being written when
// its run stopped, before that run named anything else: alone, it can go. A
// file that only has a record's name is no record, and is left as it is.
bool recover_unreadable(FileOps& ops, const std::string& record, const std::string& text,
                        ReplaceError* error, bool* removed) {
  *removed = false;
  size_t header = std::min(text.size(), sizeof RECORD_HEADER - 1);
  if (text.compare(0, header, RECORD_HEADER, header) != 0) return true;
  // ".ID.", as every name of the record's run holds it.
  std::string id = record.substr(1 + NAME_SIZE, ID_SIZE + 2);
  std::vector<std::string> others;
  if (!directory_names(
          [&](const char* name) { return name != record && strstr(name, id.c_str()) != nullptr; },
          &others)) {
    error->error = errno;
    return false;
  }
  if (!others.empty()) {
    error->why = UNREADABLE;
    return false;
  }
  if (ops.remove(record.c_str()) != 0) {
    error->error = errno;
    return false;
  }
  *removed = true;
  return true;
}

bool recover_one(FileOps& ops, const std::string& record, std::vector<Recovered>* recovered,
                 ReplaceError* error) {
  Plan plan;
  std::string text;
  struct stat st {};
  error->file = record.substr(1, NAME_SIZE);
  if (!read_record(record, &text) || lstat(record.c_str(), &st) != 0) {
    error->error = errno;
    return false;
  }
  plan.recorded = st.st_mtim;
  // A record another user made could have been planted to have this run
  // put that user's file in the mailbag's place.
  if (st.st_uid != geteuid()) {
    error->why = OTHERS;
    return false;
  }
  if (!parse_record(record, text, &plan)) {
    bool removed = false;
    if (!recover_unreadable(ops, record, text, error, &removed)) return false;
    if (removed) recovered->push_back({error->file, "", Recovered::CLEARED});
    return true;
  }
  // The way to go is decided once, from one look at every name.
  const Seen seen[] = {see(plan.summary), see(plan.index)};
  bool forward = false, waiting = false, moved = false;
  for (const Seen& file : seen) {
    forward = forward || file.stage == Stage::NEW;
    moved = moved || file.stage == Stage::KEPT || file.stage == Stage::ASIDE;
    waiting = waiting || file.stage == Stage::KEPT || file.stage == Stage::ASIDE ||
              (file.stage == Stage::OLD && file.fresh == 1);
  }
  if (!can_settle(plan, seen, forward, error)) return false;
  const Change* concerned = &plan.summary;
  if (!(forward ? finish(ops, plan, &concerned) : undo(ops, plan, &concerned))) {
    error->file = concerned->target;
    error->error = errno;
    error->left = true;
    return false;
  }
  // Where the new pair already had both names, only leftovers went.
  Recovered::What what = Recovered::CLEARED;
  if (forward && waiting) what = Recovered::FINISHED;
  if (!forward && moved) what = Recovered::RESTORED;
  recovered->push_back({plan.index.target, plan.summary.target, what});
  return true;
}

constexpr int64_t NS = 1000000000;

int64_t ns_between(const timespec& from, const timespec& to) {
  return (int64_t{to.tv_sec} - from.tv_sec) * NS + (to.tv_nsec - from.tv_nsec);
}

// Pauses between two looks for another run; false once the lock's wait,
// counted from |start|, is over.
bool wait_a_moment(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (ns_between(start, now) >= int64_t{LOCK_WAIT_SECONDS} * NS) return false;
  timespec pause{0, 20000000};  // 20 ms
  nanosleep(&pause, nullptr);
  return true;
}

// Where the file system has no lock, a record younger than the lock's wait
// may be a run's at work: it is waited for as a lock would be. A record
// from the future counts as young: the share's clock may run ahead.
bool records_at_rest(ReplaceError* error) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::vector<std::string> records;
    if (!find_records(&records)) {
      error->error = errno;
      return false;
    }
    bool young = false;
    for (const std::string& name : records) {
      struct stat st {};
      if (lstat(name.c_str(), &st) != 0) continue;
      young = young || ns_between(st.st_mtim, wall) < int64_t{LOCK_WAIT_SECONDS} * NS;
    }
    if (!young) return true;
    if (!wait_a_moment(start)) return false;
  }
}

// An append-only or immutable directory takes new names but gives none up,
// or takes none: a change in it could never be undone or finished.
bool directory_refuses_changes() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool refuses =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return refuses;
}

// True when |name| is still the file described by |opened|, unchanged: the
// same file, size, modification and change time. Where it cannot be looked
// at, false with errno set and |*why| cleared.
bool unchanged(const std::string& name, const struct stat& opened, const char** why) {
  struct stat now {};
  if (lstat(name.c_str(), &now) != 0) {
    *why = nullptr;
    return false;
  }
  return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
         now.st_size == opened.st_size && now.st_mtim.tv_sec == opened.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// Steps 2 to 5, each file in turn |*concerned|; false on failure, with a
// reason of the tool's own in |why| where there is one.
bool change_pair(FileOps& ops, const Mailbag& mailbag, const NewSummary& summary, Bytes index,
                 Plan& plan, const Change** concerned, const char** why) {
  *concerned = &plan.summary;
  if (!make_file(ops, plan, &plan.summary, mailbag.summary_opened, summary.old_fd, summary.preamble,
                 summary.list, {}))
    return false;
  *concerned = &plan.index;
  if (!make_file(ops, plan, &plan.index, mailbag.index_opened, -1, 0, nullptr, index)) return false;
  // Whatever another program did to either file while the run went on would
  // be lost with it.
  *why = CHANGED;
  *concerned = &plan.summary;
  if (!unchanged(plan.summary.target, mailbag.summary_opened, why)) return false;
  *concerned = &plan.index;
  if (!unchanged(plan.index.target, mailbag.index_opened, why) ||
      static_cast<uint64_t>(mailbag.index_opened.st_size) != mailbag.index_size)
    return false;
  *why = nullptr;
  for (const Change* change : {&plan.summary, &plan.index}) {
    *concerned = change;
    if (!put_in(ops, *change)) return false;
  }
  *concerned = &plan.summary;
  return sync_directory(ops) == 0;
}

bool fail(ReplaceError* error, const std::string& file, int reason, const char* why = nullptr) {
  error->file = file;
  error->error = reason;
  error->why = why;
  return false;
}

}  // namespace

bool lock_directory(int* lock_fd) {
  if (*lock_fd >= 0) return true;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      *lock_fd = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // Some file systems, network shares among them, have no such lock.
      close(fd);
      return true;
    }
    if (!wait_a_moment(start)) {
      close(fd);
      return false;
    }
  }
}

bool replace_mailbag(FileOps& ops, const Mailbag& mailbag, const NewSummary& summary, Bytes index,
                     ReplaceError* error) {
  Plan plan;
  plan.summary.target = mailbag.summary_name;
  plan.index.target = mailbag.index_name;
  const struct stat* opened[] = {&mailbag.summary_opened, &mailbag.index_opened};
  Change* changes[] = {&plan.summary, &plan.index};
  for (int i = 0; i < 2; i++) {
    // A file that nobody may write is never replaced, even by a user whom
    // the system would let replace it.
    if ((opened[i]->st_mode & 0222) == 0) return fail(error, changes[i]->target, EACCES);
    changes[i]->old_size = static_cast<uint64_t>(opened[i]->st_size);
    changes[i]->old_mtime = opened[i]->st_mtim;
  }
  plan.record_text = record_text(plan);
  plan.block = std::make_unique_for_overwrite<unsigned char[]>(COPY_BLOCK);
  if (directory_refuses_changes()) return fail(error, plan.summary.target, EPERM);

  // What goes wrong from here on is undone by the one rule, or, where that
  // fails too, left to the next run's recovery.
  bool recorded = false;
  const Change* concerned = nullptr;  // none while the record is written
  const char* why = nullptr;
  bool changed = false;
  try {
    changed = write_record(ops, &plan, &recorded) &&
              change_pair(ops, mailbag, summary, index, plan, &concerned, &why);
    // The new pair is whole and on disk: an old file that cannot be removed
    // now is removed by the next run, which finds the record beside it.
    if (changed) remove_old(ops, plan, &concerned);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;  // memory kept from the run fails the change like any step
  }
  if (changed) return true;
  int reason = errno;
  const Change* undoing = nullptr;
  bool left = recorded && !undo(ops, plan, &undoing);
  // The record concerns the pair: a failure there names the summary file,
  // the first of the two.
  fail(error, concerned ? concerned->target : plan.summary.target, why ? 0 : reason, why);
  error->left = left;
  return false;
}

Recovery recover(FileOps& ops, int* lock_fd, std::vector<Recovered>* recovered,
                 ReplaceError* error) {
  // A directory that cannot be read may hide a record: nothing is taken for
  // whole then.
  std::vector<std::string> records;
  if (!find_records(&records)) return fail(error, SCAN_NAME, errno), Recovery::FAILED;
  if (records.empty()) return Recovery::NOTHING;
  error->file = records.front().substr(1, NAME_SIZE);
  if (!lock_directory(lock_fd)) return Recovery::IN_USE;
  if (*lock_fd < 0 && !records_at_rest(error))
    return error->error != 0 ? Recovery::FAILED : Recovery::IN_USE;
  // The run that held the lock may simply have been busy with its own.
  if (!find_records(&records)) return fail(error, SCAN_NAME, errno), Recovery::FAILED;
  if (!records.empty() && directory_refuses_changes())
    return fail(error, records.front().substr(1, NAME_SIZE), EPERM), Recovery::FAILED;
  for (const std::string& record : records)
    if (!recover_one(ops, record, recovered, error)) return Recovery::FAILED;
  return recovered->empty() ? Recovery::NOTHING : Recovery::DONE;
}

size_t BytesSource::fill(unsigned char* block, size_t room) {
  size_t size = std::min(room, bytes_.size());
  memcpy(block, bytes_.data(), size);
  bytes_ = bytes_.subspan(size);
  return size;
}

std::string describe(const ReplaceError& error) {
  std::string reason = error.why ? error.why : strerror(error.error);
  if (error.left) reason += "; the next run makes the pair whole";
  return reason;
}
