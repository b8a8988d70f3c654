// The recovery that a later run makes of a commit that was stopped: each
// mailbag an interrupted run left is made whole again, the run's new pair
// put in place or its own files removed, as the record its names carry
// tells.
#ifndef JOV_SORT_RECOVERY_H_
#define JOV_SORT_RECOVERY_H_

#include <string>
#include <vector>

#include "leftovers.h"
#include "run_record.h"
#include "system.h"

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
