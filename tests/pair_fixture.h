// The old pair and the new one that the tests of the commit and of the
// recovery put on the model, and the runs they make on it: a sort, a sort
// stopped at any operation, and the recovery a later run makes.
#ifndef JOV_SORT_PAIR_FIXTURE_H_
#define JOV_SORT_PAIR_FIXTURE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commit.h"
#include "lock.h"
#include "model_fs.h"
#include "recovery.h"

inline const std::string HEAD = "Messages that you selected\r\n--\r\n";
inline const std::string OLD_LIST = "old list\r\n";
inline const std::string TRAILER = "a trailer, never read";
inline const std::string OLD_SUMMARY = HEAD + OLD_LIST + TRAILER;
inline const std::string OLD_INDEX = "old index!!!";
inline const std::string NEW_LIST = "new list, longer\r\n";
inline const std::string NEW_SUMMARY = HEAD + NEW_LIST;
inline const std::string NEW_INDEX = "new index!!!new index!!!";
inline const std::string SUMMARY = "SUMMARYA.JOV";
inline const std::string INDEX = "MAILAIDX.JOV";

using Files = std::map<std::string, std::string>;

/// One platform for every run of a test: each run's id is its own.
extern ModelPlatform platform;
inline const Files OLD_PAIR = {{INDEX, OLD_INDEX}, {SUMMARY, OLD_SUMMARY}};
inline const Files NEW_PAIR = {{INDEX, NEW_INDEX}, {SUMMARY, NEW_SUMMARY}};

/// Puts the old pair in place, on disk at once.
void put_old_pair(ModelFs& fs);

/// A sort of the pair that |fs| holds, as a run makes it: the old pair
/// gives the new one, and the new one gives itself again. Where
/// |old_files_held|, another handle of each old file stays open until the
/// commit is over, as jov-sort 1.3.0 kept them.
bool sort_pair(ModelFs& fs, Fault* fault, bool old_files_held = false);

/// What a later run's recovery makes of |fs|, the lock held, or not to be
/// had where |lock| says so; the runs it left as they were.
std::vector<Refused> recover_in(ModelFs& fs, std::vector<Recovered>* recovered = nullptr,
                                DirectoryLock lock = {true},
                                std::vector<std::string>* directories = nullptr);

/// The names and sizes of |files|, for a test's message.
std::string show(const Files& files);

/// A sort stopped midway, and the names of its new files.
struct Stopped {
  ModelFs fs;
  std::string id;
  std::string summary_copy, index_copy;  // the run's new files, as their names stand
};

/// Stops a sort just before the first operation that |stop| picks.
void stop_sort(Stopped* stopped, const std::function<bool(const std::string&)>& stop);

/// Where stop_sort() stops: as the marker is made, as the index file takes
/// its name, as the summary file takes its own.
bool before_commit(const std::string& entry);
bool between_files(const std::string& entry);
bool after_commit(const std::string& entry);

#endif  // JOV_SORT_PAIR_FIXTURE_H_
