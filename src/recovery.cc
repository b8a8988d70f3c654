#include "recovery.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "forward.h"
#include "names.h"

// A recovery of one interrupted run (recover_run): its names are
// classified, the recovery's table chooses what to do with them, and the
// run is finished with the commit's own last steps, or its files go.

namespace {

constexpr char CHANGED_SINCE[] = "it changed after an interrupted run and its pair did not";
constexpr char COPY_GONE[] = "the copy an interrupted run made of it is gone";
constexpr char LEGACY[] = "an interrupted jov-sort 1.2.0 left files beside it";
constexpr char TORN[] = "the records of an interrupted run disagree";

bool fail(Fault* fault, const std::string& file, Error error, const char* why = nullptr) {
  fault->file = file;
  fault->error = error;
  fault->why = why;
  return false;
}

// A whole new file of the run, under one of its names.
struct Copy {
  std::string name;
  FileInfo info;
};

// One interrupted run's names, as a recovery saw them once.
struct Classified {
  Holding summary;
  Holding index;
  std::optional<Copy> summary_copy;
  std::optional<Copy> index_copy;
  std::optional<Fault> unreadable;  // the first mailbag file whose names could not be read
};

void note_unreadable(Classified* seen, const std::string& file, const Error& error) {
  if (seen->unreadable) return;
  seen->unreadable = Fault{};
  fail(&*seen->unreadable, file, error);
}

// The run's whole new file for |target| among |names|, if any: a regular
// file with the record's bytes, and no name beside the run's own and the
// mailbag file's (a rename may leave two).
std::optional<Copy> find_copy(FileSystem& fs, const std::vector<std::string>& names,
                              const std::string& target, const FileId& fresh,
                              const FileInfo& target_info, Classified* seen) {
  struct Candidate {
    const std::string* name;
    Holding holding;
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    if (!belongs_to(name, target)) continue;
    Candidate candidate{&name, what_holds(fs, name, nullptr, fresh)};
    if (candidate.holding.held == Held::UNREADABLE)
      note_unreadable(seen, target, candidate.holding.error);
    if (candidate.holding.held == Held::ABSENT || candidate.holding.held == Held::UNREADABLE)
      continue;
    candidates.push_back(candidate);
  }
  for (const Candidate& candidate : candidates) {
    if (candidate.holding.held != Held::NEW) continue;
    const FileInfo& info = candidate.holding.info;
    uint64_t explained = info.same_file(target_info) ? 1 : 0;
    for (const Candidate& other : candidates) explained += info.same_file(other.holding.info);
    if (info.links > explained) continue;
    return Copy{*candidate.name, info};
  }
  return std::nullopt;
}

// What stands at each mailbag file's name, and where the run's copies are.
Classified classify(FileSystem& fs, const Leftover& run) {
  const RunRecord& record = run.record;
  Classified seen;
  seen.summary = what_holds(fs, record.summary, &record.old_summary, record.new_summary);
  if (seen.summary.held == Held::UNREADABLE)
    note_unreadable(&seen, record.summary, seen.summary.error);
  seen.index = what_holds(fs, record.index, &record.old_index, record.new_index);
  if (seen.index.held == Held::UNREADABLE) note_unreadable(&seen, record.index, seen.index.error);
  seen.summary_copy =
      find_copy(fs, run.names, record.summary, record.new_summary, seen.summary.info, &seen);
  seen.index_copy =
      find_copy(fs, run.names, record.index, record.new_index, seen.index.info, &seen);
  return seen;
}

enum class Action { FINISH, DROP, REFUSE };

// What one mailbag file's name shows, as the recovery's table reads it.
enum class Shows {
  READY,  // the run's new file, or the old file with the run's copy beside it
  OLD,    // the old file
  GONE,   // nothing, or a file that is neither: a new packet's
  ANY,
};

bool shows(Shows what, Held held, bool has_copy) {
  switch (what) {
    case Shows::READY:
      return held == Held::NEW || (held == Held::OLD && has_copy);
    case Shows::OLD:
      return held == Held::OLD;
    case Shows::GONE:
      return held == Held::ABSENT || held == Held::OTHER;
    case Shows::ANY:
      break;
  }
  return true;
}

// The recovery's table: the first row that fits.
struct Row {
  Shows summary;
  Shows index;
  Action action;
};
constexpr Row TABLE[] = {
    {Shows::READY, Shows::READY, Action::FINISH},  // each copy takes its name
    {Shows::OLD, Shows::OLD, Action::DROP},        // the run never passed its commit point, or
                                                   // its copies were lost
    {Shows::GONE, Shows::GONE, Action::DROP},      // the mailbag is gone, or a new one stands
                                                   // in its place
    {Shows::ANY, Shows::ANY, Action::REFUSE},      // a mix that nothing explains
};

Action choose_action(const Classified& seen, const RunRecord& record, Fault* refusal) {
  const Row* row = std::find_if(std::begin(TABLE), std::end(TABLE), [&](const Row& r) {
    return shows(r.summary, seen.summary.held, seen.summary_copy.has_value()) &&
           shows(r.index, seen.index.held, seen.index_copy.has_value());
  });
  if (row->action != Action::REFUSE) return row->action;
  // One file replaced and the other not; or, with neither replaced, one
  // file new and the other old without its copy.
  bool summary_gone = shows(Shows::GONE, seen.summary.held, false);
  bool index_gone = shows(Shows::GONE, seen.index.held, false);
  if (summary_gone || index_gone)
    fail(refusal, summary_gone ? record.summary : record.index, {}, CHANGED_SINCE);
  else
    fail(refusal, seen.summary.held == Held::OLD ? record.summary : record.index, {}, COPY_GONE);
  return Action::REFUSE;
}

// Removes the names of |run| that are still there, but a directory.
bool remove_names(FileSystem& fs, const Leftover& run, Fault* fault) {
  for (const std::string& name : run.names) {
    FileInfo info;
    if (Error error = fs.info(name, &info); error.failed()) {
      if (error.is(ENOENT)) continue;
      return fail(fault, name, error);
    }
    if (info.is_directory()) continue;
    if (Error error = fs.remove(name); error.failed() && !error.is(ENOENT))
      return fail(fault, name, error);
  }
  return true;
}

// Whether the file |name| is append-only or immutable.
bool refuses_changes(FileSystem& fs, const std::string& name) {
  File file;
  return !fs.open(name, false, &file).failed() && fs.refuses_changes(file);
}

bool is_directory(FileSystem& fs, const std::string& name) {
  FileInfo info;
  return !fs.info(name, &info).failed() && info.is_directory();
}

// Finishes a run from its copies: each takes the name that carries the
// record, if it has not yet, then its mailbag file's name. Before each
// rename both mailbag files and the copy are looked at again: a new packet
// unzipped meanwhile is never overwritten.
bool finish(FileSystem& fs, const Leftover& run, const Classified& seen, bool* renamed,
            Fault* fault) {
  Commit commit;
  commit.record = run.record;
  commit.summary.target = run.record.summary;
  commit.index.target = run.record.index;
  commit.watched = true;
  name_files(&commit);
  struct Side {
    NewFile& file;
    const Holding& target;
    const std::optional<Copy>& copy;
  };
  const Side sides[] = {{commit.summary, seen.summary, seen.summary_copy},
                        {commit.index, seen.index, seen.index_copy}};
  for (const Side& side : sides) {
    NewFile& file = side.file;
    file.target_absent = side.target.held == Held::ABSENT;
    file.target_seen = side.target.info;
    if (side.target.held == Held::NEW || !side.copy) continue;
    // A file that no rename can replace or move, found only once the other
    // had taken its name, would leave the pair mixed.
    if (refuses_changes(fs, file.target) || refuses_changes(fs, side.copy->name))
      return fail(fault, file.target, {EPERM});
    file.at = side.copy->name == file.fresh ? NewFile::FRESH : NewFile::RECORDED;
    file.seen = side.copy->info;
    *renamed = true;
  }
  if (StepResult failed = go_forward(fs, &commit))
    return fail(fault, name_of(commit, failed->role), failed->error, failed->why);
  Error error = fs.remove(commit.marker);
  if (!error.failed() || error.is(ENOENT) || is_directory(fs, commit.marker)) return true;
  return fail(fault, commit.marker, error);
}

// A run stopped before its commit point: its new files alone are left.
bool clear_run(FileSystem& fs, const Leftover& run, std::vector<Recovered>* recovered,
               Fault* fault) {
  bool any_file = false;
  for (const std::string& name : run.names) {
    FileInfo info;
    any_file = any_file || (!fs.info(name, &info).failed() && !info.is_directory());
  }
  if (!any_file) return true;
  if (!remove_names(fs, run, fault)) return false;
  recovered->push_back({run.index, "", Recovered::CLEARED});
  return true;
}

// Recovers one run; false, with |refused| filled in, where it is left as it is.
bool recover_run(FileSystem& fs, const Leftover& run, std::vector<Recovered>* recovered,
                 Refused* refused) {
  refused->index = run.index;
  Fault& failure = refused->fault;
  // Where the run's files are left for the user to settle, the message
  // names them.
  failure.run = run.id;
  if (run.legacy) return fail(&failure, run.index, {}, LEGACY);
  if (run.torn) return fail(&failure, run.index, {}, TORN);
  if (!run.recorded) {
    failure.run.clear();
    return clear_run(fs, run, recovered, &failure);
  }
  Classified seen = classify(fs, run);
  if (seen.unreadable) {
    failure = *seen.unreadable;
    return false;
  }
  Action action = choose_action(seen, run.record, &failure);
  if (action == Action::REFUSE) return false;
  failure.run.clear();
  bool renamed = false;
  if (action == Action::FINISH && !finish(fs, run, seen, &renamed, &failure)) return false;
  if (!remove_names(fs, run, &failure)) return false;
  recovered->push_back(
      {run.record.index, run.record.summary, renamed ? Recovered::FINISHED : Recovered::CLEARED});
  return true;
}

}  // namespace

void recover(FileSystem& fs, const std::vector<Leftover>& runs, std::vector<Recovered>* recovered,
             std::vector<Refused>* refused) {
  if (runs.empty()) return;
  if (fs.directory_refuses_changes()) {
    for (const Leftover& run : runs) {
      Refused refusal;
      refusal.index = run.index;
      fail(&refusal.fault, run.index, {EPERM});
      refused->push_back(refusal);
    }
    return;
  }
  for (const Leftover& run : runs) {
    Refused refusal;
    if (!recover_run(fs, run, recovered, &refusal)) refused->push_back(refusal);
  }
}
