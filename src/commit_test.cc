#include "commit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "gtest/gtest.h"
#include "hash.h"
#include "model_fs.h"
#include "pair_fixture.h"

namespace {

// and nothing beside it, and a sort then gives the new pair.
void check_every_crash(bool ntfs) {
  ModelFs whole;
  whole.ntfs = ntfs;
  put_old_pair(whole);
  Fault fault;
  ASSERT_TRUE(sort_pair(whole, &fault)) << describe(fault);
  ASSERT_EQ(whole.contents(), NEW_PAIR);
  int operations = whole.operations();

  size_t states = 0, recovery_states = 0, finished = 0;
  // How many states had each kind of loss, and of those how many the next
  // run's recovery left as the old pair and as the new.
  struct Tally {
    size_t states = 0, old_pair = 0, new_pair = 0;
  } names_lost, both_names, data_lost, zeroed, torn;
  auto tally = [&](const ModelFs::Disk& disk, bool fresh) {
    const std::pair<bool, Tally*> kinds[] = {{disk.names_lost, &names_lost},
                                             {disk.both_names, &both_names},
                                             {disk.data_lost, &data_lost},
                                             {disk.zeroed, &zeroed},
                                             {disk.torn, &torn}};
    for (auto [had, kind] : kinds) {
      if (!had) continue;
      kind->states++;
      (fresh ? kind->new_pair : kind->old_pair)++;
    }
  };
  auto check_whole = [&](ModelFs& fs, const std::string& where) {
    std::vector<Refused> refused = recover_in(fs);
    ASSERT_TRUE(refused.empty()) << where << ": " << describe(refused[0].fault);
    Files files = fs.contents();
    ASSERT_TRUE(files == OLD_PAIR || files == NEW_PAIR) << where << ": " << show(files);
    finished += files == NEW_PAIR;
    Fault again;
    ASSERT_TRUE(sort_pair(fs, &again)) << where << ": " << describe(again);
    ASSERT_EQ(fs.contents(), NEW_PAIR) << where;
  };
  for (int stop = 1; stop <= operations + 1; stop++) {
    ModelFs run;
    run.ntfs = ntfs;
    put_old_pair(run);
    run.stop_at = stop;
    Fault ignored;
    sort_pair(run, &ignored);
    for (const ModelFs::Disk& disk : run.crash_states()) {
      states++;
      std::string where = "a sort stopped at operation " + std::to_string(stop);
      // The recovery of this state, stopped at each of its operations.
      ModelFs count(disk);
      recover_in(count);
      for (int recovery_stop = 1; recovery_stop <= count.operations(); recovery_stop++) {
        ModelFs recovery(disk);
        recovery.stop_at = recovery_stop;
        recover_in(recovery);
        for (const ModelFs::Disk& after : recovery.crash_states()) {
          recovery_states++;
          ModelFs next(after);
          size_t before = finished;
          check_whole(next, where + ", its recovery at " + std::to_string(recovery_stop));
          if (::testing::Test::HasFatalFailure()) return;
          tally(after, finished > before);
        }
      }
      ModelFs next(disk);
      size_t before = finished;
      check_whole(next, where);
      if (::testing::Test::HasFatalFailure()) return;
      tally(disk, finished > before);
    }
  }
  // A run whose step failed, and whose undo may have failed too, then a
  // crash: whatever of its undo reached the disk, the next run ends whole.
  for (int failing = 1; failing <= operations; failing++) {
    for (bool undo_fails : {false, true}) {
      ModelFs run;
      run.ntfs = ntfs;
      put_old_pair(run);
      run.fail_at = {failing};
      if (undo_fails)
        for (int later = failing + 1; later <= operations + 10; later++) run.fail_at.insert(later);
      Fault ignored;
      sort_pair(run, &ignored);
      for (const ModelFs::Disk& disk : run.crash_states()) {
        states++;
        ModelFs next(disk);
        size_t before = finished;
        check_whole(next, "a sort whose operation " + std::to_string(failing) + " failed" +
                              (undo_fails ? ", and every one after it" : ""));
        if (::testing::Test::HasFatalFailure()) return;
        tally(disk, finished > before);
      }
    }
  }
  // Some crashes must have been finished forward, not all put back.
  EXPECT_GT(finished, 0U);
  ::testing::Test::RecordProperty("crash_states", static_cast<int>(states));
  ::testing::Test::RecordProperty("recovery_crash_states", static_cast<int>(recovery_states));
  printf(
      "%s: %zu crash states of a sort, %zu of its recoveries, all whole: %zu left the new pair, "
      "%zu the old\n",
      ntfs ? "NTFS" : "a weak file system", states, recovery_states, finished,
      states + recovery_states - finished);
  const std::pair<const char*, const Tally*> kinds[] = {
      {"names lost since the last directory sync", &names_lost},
      {"a rename left under both names", &both_names},
      {"unsynced data lost", &data_lost},
      {"unsynced data zeroed", &zeroed},
      {"unsynced data torn", &torn}};
  for (auto [what, kind] : kinds)
    printf("  %s: %zu states, %zu ended as the new pair, %zu as the old\n", what, kind->states,
           kind->new_pair, kind->old_pair);
}

TEST(Commit, EveryCrashOfAWeakFileSystemEndsWhole) {
  check_every_crash(false);
}

// The same on the model of NTFS, whose journal keeps the directory's
// changes in their order, and which refuses a rename over an open file.
TEST(Commit, EveryCrashOfNtfsEndsWhole) {
  check_every_crash(true);
}

// The NTFS model refuses what Windows refuses: the old pair held open
// across the renames, as jov-sort 1.3.0 held it, fails the commit; and a
// name whose delete is pending while a handle stays open can be neither
// opened nor made anew until that handle closes.
TEST(Commit, TheNtfsModelRefusesWhatWindowsRefuses) {
  ModelFs held;
  held.ntfs = true;
  put_old_pair(held);
  Fault fault;
  EXPECT_FALSE(sort_pair(held, &fault, true));
  EXPECT_EQ(fault.error.code, EACCES) << describe(fault);
  EXPECT_EQ(recover_in(held).size(), 0U);
  EXPECT_EQ(held.contents(), NEW_PAIR) << "the next run finishes it";

  ModelFs fs;
  fs.ntfs = true;
  File first, again, second;
  ASSERT_FALSE(fs.create("X", {}, &first).failed());
  ASSERT_FALSE(fs.open("X", false, &second).failed());
  EXPECT_FALSE(fs.remove("X").failed());
  EXPECT_EQ(fs.create("X", {}, &again).code, EACCES);
  EXPECT_EQ(fs.contents().count("X"), 1U) << "the name stays while the delete is pending";
  fs.close(&first);
  EXPECT_EQ(fs.open("X", false, &again).code, EACCES);
  fs.close(&second);
  EXPECT_EQ(fs.contents().count("X"), 0U);
  EXPECT_FALSE(fs.create("X", {}, &again).failed());
}

// Each operation failing in turn: the run either commits, or fails naming
// the file concerned and leaves the old pair and nothing beside it, or
// fails after its commit point, says so, and the next run finishes it.
TEST(Commit, EveryFailingOperationLeavesOneWholePair) {
  // A pair sorted already gives the same bytes again: its failure must not
  // be taken for another run's finish.
  for (const Files& start : {OLD_PAIR, NEW_PAIR}) {
    ModelFs count;
    for (const auto& [name, data] : start) count.put(name, data);
    Fault fault;
    ASSERT_TRUE(sort_pair(count, &fault));
    for (bool memory : {false, true}) {
      for (int failing = 1; failing <= count.operations(); failing++) {
        SCOPED_TRACE((start == OLD_PAIR ? "" : "sorted already, ") +
                     std::string(memory ? "out of memory at " : "EIO at ") +
                     std::to_string(failing));
        ModelFs fs;
        for (const auto& [name, data] : start) fs.put(name, data);
        fs.fail_at = {failing};
        fs.throw_instead = memory;
        Fault failed;
        if (sort_pair(fs, &failed)) {
          // What could not be removed after the commit, the next run removes.
          fs.fail_at.clear();
          EXPECT_TRUE(recover_in(fs).empty());
          EXPECT_EQ(fs.contents(), NEW_PAIR);
          continue;
        }
        EXPECT_TRUE(failed.file == SUMMARY || failed.file == INDEX) << failed.file;
        EXPECT_EQ(failed.error.code, fs.threw ? ENOMEM : EIO) << failed.why;
        std::string said = describe(failed);
        EXPECT_EQ(said.find("another jov-sort"), std::string::npos) << said;
        EXPECT_EQ(said.find("changed beside"), std::string::npos) << said;
        if (failed.stands == Fault::AS_THEY_WERE) {
          EXPECT_EQ(said, failed.why ? failed.why : strerror(failed.error.code));
          EXPECT_EQ(fs.contents(), start);
          continue;
        }
        EXPECT_EQ(failed.stands, Fault::LEFT);
        EXPECT_NE(said.find("the next run makes the pair whole"), std::string::npos);
        fs.fail_at.clear();
        EXPECT_TRUE(recover_in(fs).empty());
        EXPECT_EQ(fs.contents(), NEW_PAIR);
      }
    }
  }
}

// The file a failure names is the file whose step failed: what a user reads
// in the message.
TEST(Commit, AFailureNamesItsFile) {
  struct Case {
    const char* step;
    std::function<bool(const std::string& entry)> fails;  // the operation that fails
    std::string file;
    bool left;
  };
  const Case cases[] = {
      {"the new summary file made", [](auto& e) { return e.starts_with("create .SUMMARYA"); },
       SUMMARY, false},
      {"the new index file made", [](auto& e) { return e.starts_with("create .MAILAIDX"); }, INDEX,
       false},
      {"the summary's record name",
       [](auto& e) { return e.starts_with("rename .SUMMARYA.JOV.") && e.ends_with(".run"); },
       SUMMARY, false},
      {"the index's record name",
       [](auto& e) { return e.starts_with("rename .MAILAIDX.JOV.") && e.ends_with(".run"); }, INDEX,
       false},
      {"the summary put in place",
       [](auto& e) { return e.starts_with("rename") && e.ends_with(" SUMMARYA.JOV"); }, SUMMARY,
       true},
      {"the index put in place",
       [](auto& e) { return e.starts_with("rename") && e.ends_with(" MAILAIDX.JOV"); }, INDEX,
       true},
  };
  ModelFs count;
  put_old_pair(count);
  Fault ignored;
  ASSERT_TRUE(sort_pair(count, &ignored));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::vector<std::string>& log = count.log();
    auto at = std::find_if(log.begin(), log.end(), c.fails);
    ASSERT_NE(at, log.end());
    ModelFs fs;
    put_old_pair(fs);
    fs.fail_at = {static_cast<int>(at - log.begin()) + 1 - count.commit_start};
    Fault fault;
    ASSERT_FALSE(sort_pair(fs, &fault));
    EXPECT_EQ(fault.file, c.file);
    EXPECT_EQ(fault.stands == Fault::LEFT, c.left);
  }
}

// Two clients of one directory that each hold a lock of their own (two FUSE
// mounts): a second run finishes a run that stands still at its commit,
// then the first goes on. Its old files are closed by then, and its
// failure says what stands: the sorted pair, finished by the other run.
TEST(Commit, AnotherRunFinishesItMeanwhile) {
  const Files PACKET = {{INDEX, "unzipped!!!!"}, {SUMMARY, HEAD + "a new packet\r\n"}};
  struct Case {
    const char* name;
    int rename;        // the second run comes just before this rename of the first
    bool then_packet;  // and a new packet is unzipped after it
    Fault::Stands stands;
    std::string said;
  };
  const std::string finished = "; another jov-sort finished this sort: the sorted pair stands";
  const std::string changed =
      "; the pair was changed beside the run, and nothing of the run is left";
  const Case cases[] = {
      {"once the marker is made", 1, false, Fault::FINISHED, finished},
      {"at the commit point", 3, false, Fault::FINISHED, finished},
      {"between the final renames", 4, false, Fault::FINISHED, finished},
      {"at the commit point, a new packet after the other run", 3, true, Fault::CHANGED, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFs fs;
    put_old_pair(fs);
    int renames = 0;
    bool other_ran = false;
    fs.before = [&](ModelFs& model, const std::string& op) {
      if (op != "rename" || other_ran || ++renames != c.rename) return;
      other_ran = true;
      std::vector<Recovered> recovered;
      EXPECT_TRUE(recover_in(model, &recovered).empty());
      ASSERT_EQ(recovered.size(), 1U);
      EXPECT_EQ(recovered[0].what, Recovered::FINISHED);
      if (c.then_packet)
        for (const auto& [name, data] : PACKET) model.put(name, data);
    };
    Fault fault;
    EXPECT_FALSE(sort_pair(fs, &fault));
    fs.before = nullptr;
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(fault.stands, c.stands);
    EXPECT_EQ(describe(fault), std::string(strerror(ENOENT)) + c.said);
    EXPECT_EQ(fs.contents(), c.then_packet ? PACKET : NEW_PAIR);
  }
}

// The order of the durable steps: each new file is on disk before it takes
// a record name, both record names are on disk before either file takes
// its mailbag name, and the directory is on disk before the run ends. Four
// syncs, and no more.
TEST(Commit, DurableStepsInOrder) {
  ModelFs fs;
  put_old_pair(fs);
  Fault fault;
  ASSERT_TRUE(sort_pair(fs, &fault));
  std::vector<std::string> steps;
  for (const std::string& entry : fs.log()) {
    std::string op = entry.substr(0, entry.find(' '));
    if (op == "sync" || op == "sync_directory") steps.push_back(op);
    if (op == "rename") {
      bool into_place = entry.ends_with(" " + SUMMARY) || entry.ends_with(" " + INDEX);
      steps.push_back(into_place ? "into place" : "record name");
    }
  }
  const std::vector<std::string> expected = {"sync",        "sync",           "record name",
                                             "record name", "sync_directory", "into place",
                                             "into place",  "sync_directory"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(fs.contents(), NEW_PAIR);
}

// A file changed by another program while the run went on is not
// replaced: another file in its place, another size, another change time
// (a chmod), another modification time with the size kept.
TEST(Commit, RefusesAFileThatChanged) {
  struct Case {
    const char* change;
    std::function<void(ModelFs&)> make;
    std::string file;
  };
  const Case cases[] = {
      {"summary replaced", [](ModelFs& fs) { fs.put(SUMMARY, OLD_SUMMARY); }, SUMMARY},
      {"index grown", [](ModelFs& fs) { fs.inode(INDEX)->data += "x"; }, INDEX},
      {"summary chmod", [](ModelFs& fs) { fs.inode(SUMMARY)->ctime.nanoseconds++; }, SUMMARY},
      {"index rewritten, size kept", [](ModelFs& fs) { fs.inode(INDEX)->mtime.seconds++; }, INDEX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    ModelFs fs;
    put_old_pair(fs);
    // The change comes while the new index file is written.
    bool changed = false;
    fs.before = [&](ModelFs& model, const std::string& op) {
      if (op == "sync" && !changed && model.inode(SUMMARY) && model.contents().size() == 4) {
        changed = true;
        c.make(model);
      }
    };
    Fault fault;
    ASSERT_FALSE(sort_pair(fs, &fault));
    EXPECT_TRUE(changed);
    EXPECT_EQ(fault.file, c.file);
    EXPECT_STREQ(fault.why, "it changed during the run");
    EXPECT_EQ(fault.stands, Fault::AS_THEY_WERE);
    EXPECT_EQ(describe(fault), "it changed during the run");
    fs.before = nullptr;
    Files files = fs.contents();
    EXPECT_EQ(files.size(), 2U) << show(files);
  }
}

// A mapping holds its file as a handle does, so it ends before the first
// rename (NTFS refuses to rename over a mapped file); one that lost bytes
// while it was mapped fails the commit, and the old pair stands. A file cut
// short meanwhile is told as changed.
TEST(Commit, MappedOldFiles) {
  struct Case {
    const char* name;
    bool ntfs, lost, cut;
    bool done;
    std::string file;
    int error;
    const char* why;
  };
  const Case cases[] = {
      {"ended before the renames", true, false, false, true, "", 0, nullptr},
      {"bytes lost", false, true, false, false, SUMMARY, EIO, nullptr},
      {"bytes lost on NTFS", true, true, false, false, SUMMARY, EIO, nullptr},
      {"the summary file cut short", false, true, true, false, SUMMARY, 0,
       "it changed during the run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFs fs;
    fs.ntfs = c.ntfs;
    fs.maps = true;
    fs.mapping_lost = c.lost;
    put_old_pair(fs);
    bool cut = false;
    fs.before = [&](ModelFs& model, const std::string& op) {
      if (c.cut && op == "sync" && !cut && model.contents().size() == 4) {
        cut = true;
        model.inode(SUMMARY)->data.resize(HEAD.size());
        model.inode(SUMMARY)->mtime.seconds++;
      }
    };
    Fault fault;
    EXPECT_EQ(sort_pair(fs, &fault), c.done);
    fs.before = nullptr;
    if (c.done) {
      EXPECT_EQ(fs.contents(), NEW_PAIR);
      continue;
    }
    EXPECT_EQ(fault.file, c.file);
    EXPECT_EQ(fault.error.code, c.error);
    if (c.why) {
      EXPECT_STREQ(fault.why, c.why);
    }
    EXPECT_EQ(fault.stands, Fault::AS_THEY_WERE);
    Files files = fs.contents();
    EXPECT_EQ(files.size(), 2U) << show(files);
    if (!c.cut) {
      EXPECT_EQ(files, OLD_PAIR);
    }
  }
}

// The directory that a recovery finds, built from one sort stopped at a
// chosen step: before its commit point, after it, or between the two files.

}  // namespace
