#include "leftovers.h"

#include <algorithm>
#include <cerrno>

#include "names.h"

namespace {

constexpr int64_t NS = 1000000000;
// How far ahead of the file system's clock a live run's file may be dated:
// FAT dates in steps of two seconds; finer stamps lag the clock by at most
// a tick.
constexpr int64_t COARSE_STEP_NS = 2 * NS;
constexpr int64_t FINE_STEP_NS = 20000000;

bool fail(Fault* fault, const std::string& file, Error error) {
  fault->file = file;
  fault->error = error;
  return false;
}

// The file system's own clock, read from a file made now: a share's clock
// may run ahead of or behind the machine's. The file is made as the
// owner of |owned_by| would make it: a stop leaves it for them to remove.
// |step| is how finely the file system dates its files: whole seconds,
// or FAT's two, where the probe's date has no fraction.
Error file_system_now(FileSystem& fs, Platform& platform, const std::string& index,
                      const std::string& owned_by, Time* now, int64_t* step) {
  // A name that went meanwhile leaves the probe to the runner.
  FileInfo owner;
  if (fs.info(owned_by, &owner).failed()) owner = {};
  std::string probe = new_file_name(index, run_id(platform.random_bits()));
  File file;
  if (Error error = fs.create(probe, owner.owner, &file); error.failed()) return error;
  FileInfo info;
  Error error = fs.info(file, &info);
  fs.close(&file);
  fs.remove(probe);
  *now = info.modified;
  *step = info.modified.nanoseconds == 0 ? COARSE_STEP_NS : FINE_STEP_NS;
  return error;
}

// Whether any name of |run| is young by the file system's clock |now|, in
// nanoseconds: dated within the last |seconds|, or no further ahead than
// the file system's |step|. A live run's files are dated by that clock,
// now; a date further ahead was set by a program (touch, cp -p, tar,
// unzip) and never keeps a run waiting.
bool young(FileSystem& fs, const Leftover& run, int64_t now, int seconds, int64_t step) {
  for (const std::string& name : run.names) {
    FileInfo info;
    if (fs.info(name, &info).failed() || info.is_directory()) continue;
    for (const Time& time : {info.modified, info.changed}) {
      int64_t at = time.in_ns();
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
bool own_names(FileSystem& fs, std::vector<std::string>* names,
               std::vector<std::string>* directories, Fault* fault) {
  std::vector<std::string> own;
  directories->clear();
  for (const Leftover& run : find_leftovers(*names)) {
    for (const std::string& name : run.names) {
      FileInfo info;
      if (Error error = fs.info(name, &info); error.failed()) {
        if (error.is(ENOENT)) continue;
        return fail(fault, name, error);
      }
      if (info.is_directory()) {
        directories->push_back(name);
        continue;
      }
      FileInfo target;
      bool by_owner = !fs.info(mailbag_file_of(name), &target).failed() && target.is_regular() &&
                      target.owner.user == info.owner.user;
      if (info.mine || by_owner) own.push_back(name);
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
bool wait_for_live_runs(FileSystem& fs, Platform& platform, const DirectoryLock& lock,
                        std::vector<Leftover>* runs, std::vector<std::string>* busy,
                        std::vector<std::string>* left_alone, const std::function<void()>& waiting,
                        Fault* fault) {
  if (runs->empty()) return true;
  const Leftover& first = runs->front();
  Time fs_start;
  int64_t step = 0;
  if (Error error =
          file_system_now(fs, platform, first.index, first.names.front(), &fs_start, &step);
      error.failed())
    return fail(fault, first.index, error);
  int64_t start = platform.monotonic_ns();
  for (bool told = false;; told = true) {
    // The file system's clock now, as it was at the probe and has run since.
    int64_t now = fs_start.in_ns() + (platform.monotonic_ns() - start);
    busy->clear();
    for (const Leftover& run : *runs)
      if (young(fs, run, now, lock.wait_seconds, step)) busy->push_back(run.id);
    if (busy->empty()) return true;
    if (!told && waiting) waiting();
    if (!wait_a_moment(platform, start, lock.wait_seconds)) return true;
    std::vector<std::string> names;
    if (Error error = fs.list(&names); error.failed()) return fail(fault, INDEX_PATTERN, error);
    if (!own_names(fs, &names, left_alone, fault)) return false;
    *runs = find_leftovers(names);
  }
}

}  // namespace

bool has_leftovers(const std::vector<std::string>& names) {
  return !find_leftovers(names).empty();
}

bool ready_to_recover(FileSystem& fs, Platform& platform, const DirectoryLock& lock,
                      const std::vector<std::string>& names, std::vector<Leftover>* runs,
                      std::vector<Refused>* refused, std::vector<std::string>* left_alone,
                      Fault* fault, const std::function<void()>& waiting) {
  std::vector<std::string> own = names;
  if (!own_names(fs, &own, left_alone, fault)) return false;
  *runs = find_leftovers(own);
  // The wait makes a file to read the file system's clock: not where the
  // recovery would refuse to act anyway.
  if (!lock.none || runs->empty() || fs.directory_refuses_changes()) return true;
  std::vector<std::string> busy;
  if (!wait_for_live_runs(fs, platform, lock, runs, &busy, left_alone, waiting, fault))
    return false;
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
