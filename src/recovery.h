// The recovery that a later run makes of a commit that was stopped: each
// mailbag an interrupted run left is made whole again, the run's new pair
// put in place or its own files removed, as the record its names carry
// tells.
#ifndef JOV_SORT_RECOVERY_H_
#define JOV_SORT_RECOVERY_H_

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

/// What a recovery did with one interrupted run.
struct Recovered {
  std::string index;
  std::string summary;
  enum What {
    FINISHED,  // the run's new pair was put in place
    CLEARED,   // only the run's own files went
  } what;
};

/// Makes each mailbag that an interrupted run of |runs| left whole: the
/// run's new pair goes in place where it passed its commit point and the
/// old files still stand; otherwise the run's own files go. A run whose
/// names neither its record nor a new mailbag explains is left as it is,
/// in |refused|.
void recover(FileSystem& fs, const std::vector<Leftover>& runs, std::vector<Recovered>* recovered,
             std::vector<Refused>* refused);

#endif  // JOV_SORT_RECOVERY_H_
