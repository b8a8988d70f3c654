// The runs a recovery takes of what the directory shows: the runner's own
// names alone, and where the file system has no lock, none that a live run
// may still be making.
#ifndef JOV_SORT_LEFTOVERS_H_
#define JOV_SORT_LEFTOVERS_H_

#include <functional>
#include <string>
#include <vector>

#include "commit.h"
#include "lock.h"
#include "run_record.h"
#include "system.h"

/// Whether |names| holds any name that an interrupted run may have left.
bool has_leftovers(const std::vector<std::string>& names);

/// An interrupted run that a recovery left as it is.
struct Refused {
  std::string index;  // the mailbag it concerns
  Fault fault;
  bool busy = false;  // where the file system has no lock: its files stayed young
};

/// Makes ready for a recovery, with the directory's lock held: takes the
/// interrupted runs that |names| shows, of the runner's own names (and the
/// mailbag owner's) alone; another user's name is never acted on and stops
/// nothing. A directory at a run's name stops nothing either: it goes into
/// |left_alone|. Where the file system has no lock, waits until no run's
/// file is young, dated within the lock's wait by the file system's own
/// clock (and no further ahead of it than its timestamps' step), calling
/// |waiting| once as the wait begins; a run still young then goes into
/// |refused|, busy. Holds no signal: the wait can be ended at once. False
/// where a name cannot be looked at.
bool ready_to_recover(FileSystem& fs, Platform& platform, const DirectoryLock& lock,
                      const std::vector<std::string>& names, std::vector<Leftover>* runs,
                      std::vector<Refused>* refused, std::vector<std::string>* left_alone,
                      Fault* fault, const std::function<void()>& waiting = nullptr);

#endif  // JOV_SORT_LEFTOVERS_H_
