#include "recovery.h"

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

// does, and what it leaves.
TEST(Recovery, TableRows) {
  const std::string NEW_PACKET_SUMMARY = HEAD + "another packet\r\n";
  const std::string NEW_PACKET_INDEX = "another one!";
  struct Case {
    const char* name;
    bool (*stop)(const std::string&);
    std::function<void(Stopped&)> hands;  // what a user did after the stop
    Files left;                           // what the directory then holds
    std::string said;                     // the recovery's line, or the refused file
    const char* why = nullptr;            // the reason of a refusal
  };
  auto as_left = [](Stopped&) {};
  const Case cases[] = {
      // finish
      {"stopped between the files", between_files, as_left, NEW_PAIR, "finished"},
      {"stopped after the commit point", after_commit, as_left, NEW_PAIR, "finished"},
      {"after the commit point, on a file system whose rename dates the file", after_commit,
       [](Stopped& s) {
         s.fs.rename_dates = true;
         s.fs.clock().seconds += 2;
       },
       NEW_PAIR, "finished"},
      {"between the files, the index touched (mtime changed on FAT)", between_files,
       [](Stopped& s) { s.fs.inode(INDEX)->mtime.seconds += 3600; }, NEW_PAIR, "finished"},
      {"a rename that left both names", between_files,
       [](Stopped& s) { s.fs.link(SUMMARY, ".SUMMARYA.JOV." + s.id + ".new"); }, NEW_PAIR,
       "finished"},
      {"both files already in place, the records left", after_commit,
       [](Stopped& s) {
         for (auto [copy, target] : {std::pair{s.summary_copy, SUMMARY}, {s.index_copy, INDEX}}) {
           s.fs.link(copy, target);
         }
       },
       NEW_PAIR, "cleared"},
      // drop: before the commit point, or the copies lost
      {"stopped before the commit point", before_commit, as_left, OLD_PAIR, "cleared"},
      {"after the commit point, the summary's copy deleted by hand", after_commit,
       [](Stopped& s) { s.fs.drop(s.summary_copy); }, OLD_PAIR, "cleared"},
      {"between the files, the old summary put back with a plain cp", between_files,
       [&](Stopped& s) { s.fs.put(SUMMARY, OLD_SUMMARY); }, OLD_PAIR, "cleared"},
      {"files restored with cp -p after the commit point", after_commit,
       [&](Stopped& s) { put_old_pair(s.fs); }, NEW_PAIR, "finished"},
      {"files restored with cp -p between the files", between_files,
       [&](Stopped& s) { put_old_pair(s.fs); }, OLD_PAIR, "cleared"},
      // drop: a new mailbag, or none
      {"a new packet unzipped after the commit point",
       after_commit,
       [&](Stopped& s) {
         s.fs.put(SUMMARY, NEW_PACKET_SUMMARY);
         s.fs.put(INDEX, NEW_PACKET_INDEX);
       },
       {{INDEX, NEW_PACKET_INDEX}, {SUMMARY, NEW_PACKET_SUMMARY}},
       "cleared"},
      {"a new packet copied between the files",
       between_files,
       [&](Stopped& s) {
         s.fs.put(SUMMARY, NEW_PACKET_SUMMARY);
         s.fs.put(INDEX, NEW_PACKET_INDEX);
       },
       {{INDEX, NEW_PACKET_INDEX}, {SUMMARY, NEW_PACKET_SUMMARY}},
       "cleared"},
      {"the mailbag deleted",
       between_files,
       [](Stopped& s) {
         s.fs.drop(SUMMARY);
         s.fs.drop(INDEX);
       },
       {},
       "cleared"},
      // refuse
      {"one file replaced, the other not",
       after_commit,
       [&](Stopped& s) { s.fs.put(SUMMARY, NEW_PACKET_SUMMARY); },
       {},
       SUMMARY,
       "it changed after an interrupted run and its pair did not"},
      {"the index gone, the summary file not",
       after_commit,
       [](Stopped& s) { s.fs.drop(INDEX); },
       {},
       INDEX,
       "it changed after an interrupted run and its pair did not"},
      {"between the files, the index's copy deleted by hand",
       between_files,
       [](Stopped& s) { s.fs.drop(s.index_copy); },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"between the files, the old summary put back and the index copy gone",
       between_files,
       [&](Stopped& s) {
         s.fs.put(SUMMARY, OLD_SUMMARY);
         s.fs.put(INDEX, NEW_INDEX);
         s.fs.drop(s.index_copy);
       },
       {},
       SUMMARY,
       "the copy an interrupted run made of it is gone"},
      {"a symlink planted at the index's copy",
       between_files,
       [](Stopped& s) {
         s.fs.drop(s.index_copy);
         s.fs.put_special(s.index_copy, FileInfo::OTHER);
       },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"a FIFO planted at the index's copy",
       between_files,
       [](Stopped& s) {
         s.fs.drop(s.index_copy);
         s.fs.put_special(s.index_copy, FileInfo::OTHER);
       },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"a hard link of another file, with the right bytes, at the index's copy",
       between_files,
       [](Stopped& s) { s.fs.link(s.index_copy, "NOTES.TXT"); },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"the index's copy truncated",
       between_files,
       [](Stopped& s) { s.fs.inode(s.index_copy)->data.clear(); },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"another packet's index at the index's copy",
       between_files,
       [&](Stopped& s) { s.fs.inode(s.index_copy)->data = NEW_PACKET_INDEX; },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
      {"the index's copy another user's",
       between_files,
       [](Stopped& s) { s.fs.inode(s.index_copy)->uid = ModelFs().runner + 1; },
       {},
       INDEX,
       "the copy an interrupted run made of it is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped stopped;
    stop_sort(&stopped, c.stop);
    if (HasFatalFailure()) return;
    c.hands(stopped);
    Files before = stopped.fs.contents();
    std::vector<Recovered> recovered;
    std::vector<Refused> refused = recover_in(stopped.fs, &recovered);
    if (c.why) {
      ASSERT_EQ(refused.size(), 1U);
      EXPECT_EQ(refused[0].fault.file, c.said);
      EXPECT_STREQ(refused[0].fault.why, c.why);
      EXPECT_EQ(refused[0].index, INDEX);
      EXPECT_EQ(refused[0].fault.run, stopped.id);
      EXPECT_TRUE(recovered.empty());
      EXPECT_EQ(stopped.fs.contents(), before) << "a refused recovery touches nothing";
      continue;
    }
    ASSERT_TRUE(refused.empty()) << describe(refused[0].fault);
    Files left = stopped.fs.contents();
    left.erase("NOTES.TXT");
    EXPECT_EQ(left, c.left) << show(left);
    ASSERT_EQ(recovered.size(), 1U);
    EXPECT_EQ(recovered[0].index, INDEX);
    EXPECT_EQ(recovered[0].what, c.said == "finished" ? Recovered::FINISHED : Recovered::CLEARED);
  }
}

// Another user's names are never acted on and stop nothing: whether they
// are a run's, a planted record that would refuse the pair, or a name of
// jov-sort 1.2.0's.
TEST(Recovery, OthersNamesStopNothing) {
  Stopped stopped;
  stop_sort(&stopped, before_commit);
  ASSERT_FALSE(HasFatalFailure());
  stopped.fs.inode(stopped.summary_copy)->uid = ModelFs().runner + 1;
  stopped.fs.inode(stopped.index_copy)->uid = ModelFs().runner + 1;
  RunRecord planted{"0123456789ab", INDEX,       SUMMARY,    {12, 12, 1},
                    {24, 24, 2},    {53, 32, 3}, {50, 50, 4}};
  stopped.fs.put(record_name(planted, SUMMARY), "", ModelFs().runner + 1);
  stopped.fs.put(".MAILAIDX.JOV.0123456789ab.run", "", ModelFs().runner + 1);
  Files before = stopped.fs.contents();
  std::vector<Recovered> recovered;
  EXPECT_TRUE(recover_in(stopped.fs, &recovered).empty());
  EXPECT_TRUE(recovered.empty());
  EXPECT_EQ(stopped.fs.contents(), before);
}

// A run by root on another user's mailbag makes its new files, its marker
// and the probe of the clock the mailbag owner's from the moment each
// exists: wherever a sort or a recovery without a lock is stopped, the
// owner finds nothing that is not theirs to finish or remove.
TEST(Recovery, RootsRunOnAnotherUsersMailbag) {
  if (ModelFs().runner != 0) GTEST_SKIP() << "the model's owners are checked against the runner's";
  const uint32_t owner = 1000;
  ModelFs count;
  count.put(SUMMARY, OLD_SUMMARY, owner);
  count.put(INDEX, OLD_INDEX, owner);
  Fault fault;
  ASSERT_TRUE(sort_pair(count, &fault));
  int operations = count.operations() - count.commit_start;
  for (int stop = 1; stop <= operations; stop++) {
    SCOPED_TRACE("a sort stopped at operation " + std::to_string(stop));
    ModelFs fs;
    fs.put(SUMMARY, OLD_SUMMARY, owner);
    fs.put(INDEX, OLD_INDEX, owner);
    fs.stop_at = stop;
    sort_pair(fs, &fault);
    fs.stop_at = 0;
    for (const auto& [name, data] : fs.contents()) EXPECT_EQ(fs.inode(name)->uid, owner) << name;
    // A recovery without a lock makes a file to read the clock by.
    ModelFs recovery(ModelFs::Disk{});
    for (const auto& [name, data] : fs.contents()) recovery.put(name, data, owner);
    DirectoryLock none;
    none.none = true;
    none.wait_seconds = 0;
    recovery.stop_at = recovery.operations() + 4;
    for (; recovery.stop_at < recovery.operations() + 60; recovery.stop_at++) {
      ModelFs stopped = recovery;
      stopped.before = nullptr;
      recover_in(stopped, nullptr, none);
      for (const auto& [name, data] : stopped.contents())
        EXPECT_EQ(stopped.inode(name)->uid, owner) << name;
    }
    recovery.stop_at = 0;
    EXPECT_TRUE(recover_in(recovery, nullptr, none).empty());
    Files files = recovery.contents();
    EXPECT_TRUE(files == OLD_PAIR || files == NEW_PAIR) << show(files);
  }
}

// A directory at any name of a run's own, the marker's included, is no
// run's file: the pair goes on as it would without it, the directory
// stays, and the recovery names it.
TEST(Recovery, ADirectoryAtARunsNameStopsNothing) {
  enum Where { MARKER, INDEX_COPY, SUMMARY_RECORD_NAME, INDEX_RECORD_NAME };
  struct Case {
    const char* name;
    bool (*stop)(const std::string&);
    Files left;            // the pair the recovery leaves
    Where where;           // where the directory stands
    bool foreign = false;  // another user's file stands there, not a directory
  };
  auto whole = [](const std::string& entry) {
    return entry.starts_with("remove ") && entry.ends_with(".rec");
  };
  // The marker made, neither file yet under its record name.
  auto marked = [](const std::string& entry) { return entry.starts_with("rename "); };
  const Case cases[] = {
      {"the pair whole, a directory at the marker", whole, NEW_PAIR, MARKER},
      {"between the files, a directory at the marker", between_files, NEW_PAIR, MARKER},
      {"before the commit point, a directory at a new file's name", before_commit, OLD_PAIR,
       INDEX_COPY},
      // The marker keeps the record: each copy goes straight to its name.
      {"once the marker is made, a directory at the summary's record name", marked, NEW_PAIR,
       SUMMARY_RECORD_NAME},
      {"once the marker is made, a directory at the index's record name", marked, NEW_PAIR,
       INDEX_RECORD_NAME},
      {"once the marker is made, another user's file at the index's record name", marked, NEW_PAIR,
       INDEX_RECORD_NAME, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped stopped;
    stop_sort(&stopped, c.stop);
    ASSERT_FALSE(HasFatalFailure());
    std::string marker;
    for (const auto& [name, data] : stopped.fs.contents())
      if (name.ends_with(".rec")) marker = name;
    // The record names differ from the marker's in their ends, and the
    // index's in its first two names too: ".NAME.ID.OTHER." is 40 bytes.
    std::string summary_record, index_record;
    if (!marker.empty()) {
      summary_record = marker.substr(0, marker.size() - 4);
      summary_record += ".run";
      index_record = "." + INDEX;
      index_record += "." + stopped.id + "." + SUMMARY + ".";
      index_record += summary_record.substr(40);
    }
    const std::string& name = c.where == MARKER                ? marker
                              : c.where == INDEX_COPY          ? stopped.index_copy
                              : c.where == SUMMARY_RECORD_NAME ? summary_record
                                                               : index_record;
    ASSERT_FALSE(name.empty());
    std::string planted = name;
    stopped.fs.drop(planted);
    if (c.foreign)
      stopped.fs.put(planted, "planted", ModelFs().runner + 1);
    else
      stopped.fs.put_special(planted, FileInfo::DIRECTORY);
    for (int run = 0; run < 2; run++) {
      std::vector<std::string> directories;
      std::vector<Refused> refused = recover_in(stopped.fs, nullptr, {0}, &directories);
      ASSERT_TRUE(refused.empty()) << describe(refused[0].fault);
      EXPECT_EQ(directories,
                c.foreign ? std::vector<std::string>{} : std::vector<std::string>{planted});
      Files left = stopped.fs.contents();
      ASSERT_EQ(left.erase(planted), 1U);
      EXPECT_EQ(left, c.left) << show(left);
    }
  }
}

// A recovery looks at every name once to choose what to do, and again
// just before each rename: a mailbag file, or the copy it is about to
// move, that changed between the two stops the recovery of that pair,
// which is left as it then stands for the next run to look at afresh. No
// other operation comes between the last look and the rename.
TEST(Recovery, AChangeDuringTheRecoveryStopsIt) {
  const std::string PACKET_SUMMARY = HEAD + "a packet unzipped meanwhile\r\n";
  const std::string PACKET_INDEX = "unzipped!!!!";
  struct Case {
    const char* name;
    bool (*stop)(const std::string&);
    std::function<std::string(ModelFs&, const Stopped&)> change;  // the name it changes
    Files after;               // what the next run's recovery leaves
    int rename;                // the rename of the recovery before whose look the change comes
    bool right_after = false;  // or right after that rename, before it looks at what it moved
  };
  auto packet = [&](ModelFs& fs, const Stopped&) {
    fs.put(SUMMARY, PACKET_SUMMARY);
    fs.put(INDEX, PACKET_INDEX);
    return SUMMARY;
  };
  const Files PACKET = {{INDEX, PACKET_INDEX}, {SUMMARY, PACKET_SUMMARY}};
  const Case cases[] = {
      {"a new packet before the summary's rename", after_commit, packet, PACKET, 1},
      {"a new packet before the index's rename", after_commit, packet, PACKET, 2},
      {"a new packet between the files", between_files, packet, PACKET, 1},
      {"a new packet right after the summary's rename", after_commit, packet, PACKET, 1, true},
      {"the index alone replaced",
       between_files,
       [&](ModelFs& fs, const Stopped&) {
         fs.put(INDEX, PACKET_INDEX);
         return INDEX;
       },
       {},
       1},
      {"the index's copy rewritten in place", between_files,
       [&](ModelFs& fs, const Stopped& s) {
         fs.inode(s.index_copy)->mtime.seconds += 1;
         return s.index_copy;
       },
       NEW_PAIR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped stopped;
    stop_sort(&stopped, c.stop);
    ASSERT_FALSE(HasFatalFailure());
    // The change comes just before the recovery's look again at both
    // mailbag files and the copy, which an undisturbed recovery shows.
    ModelFs undisturbed = stopped.fs;
    size_t start = undisturbed.log().size();
    // The stopped sort's last operations are counted but not logged.
    int unlogged = undisturbed.operations() - static_cast<int>(start);
    recover_in(undisturbed);
    size_t look = 0;
    for (size_t i = start, renames = 0; i < undisturbed.log().size(); i++)
      if (undisturbed.log()[i].starts_with("rename ") && ++renames == size_t(c.rename))
        look = c.right_after ? i + 1 : i - 3;  // the look after it, or the first of three before
    ASSERT_GT(look, start);
    ASSERT_EQ(undisturbed.log()[look], "stat " + SUMMARY);
    std::string changed;
    Files when_changed;
    stopped.fs.before = [&](ModelFs& fs, const std::string&) {
      if (fs.operations() != static_cast<int>(look) + 1 + unlogged) return;
      changed = c.change(fs, stopped);
      when_changed = fs.contents();
    };
    std::vector<Recovered> recovered;
    std::vector<Refused> refused = recover_in(stopped.fs, &recovered);
    stopped.fs.before = nullptr;
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].fault.file, changed);
    EXPECT_STREQ(refused[0].fault.why, "it changed during the recovery");
    EXPECT_EQ(describe(refused[0].fault), "it changed during the recovery");
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(stopped.fs.contents(), when_changed) << "nothing more is done to the pair";
    // Each rename comes right after the look at what it moves.
    const std::vector<std::string>& log = stopped.fs.log();
    if (c.right_after) continue;
    for (size_t i = start + 1; i < log.size(); i++) {
      if (!log[i].starts_with("rename ")) continue;
      std::string from = log[i].substr(7, log[i].find(' ', 7) - 7);
      EXPECT_EQ(log[i - 1], "stat " + from);
    }
    // The next run looks afresh; whatever the table then says, nothing of
    // the packet is lost.
    std::vector<Refused> again = recover_in(stopped.fs);
    if (c.after.empty()) {
      ASSERT_EQ(again.size(), 1U);
      EXPECT_STREQ(again[0].fault.why, "it changed after an interrupted run and its pair did not");
      continue;
    }
    EXPECT_TRUE(again.empty()) << describe(again[0].fault);
    EXPECT_EQ(stopped.fs.contents(), c.after) << show(stopped.fs.contents());
  }
}

// An unreadable name is never taken for an absent one: the recovery
// refuses with the system's reason and touches nothing.
TEST(Recovery, AnUnreadableNameRefuses) {
  for (const char* op : {"stat", "open_read", "read_at"}) {
    SCOPED_TRACE(op);
    Stopped stopped;
    stop_sort(&stopped, between_files);
    ASSERT_FALSE(HasFatalFailure());
    Files before = stopped.fs.contents();
    std::vector<std::string> names;
    ASSERT_FALSE(stopped.fs.list(&names).failed());
    int count = stopped.fs.operations();
    stopped.fs.before = [&, op, count](ModelFs& fs, const std::string& now) {
      if (now == op && fs.operations() > count) fs.fail_at.insert(fs.operations());
    };
    std::vector<Recovered> recovered;
    std::vector<Refused> refused;
    recover(stopped.fs, find_leftovers(names), &recovered, &refused);
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].fault.error.code, EIO);
    EXPECT_EQ(refused[0].fault.file, SUMMARY);
    stopped.fs.before = nullptr;
    EXPECT_EQ(stopped.fs.contents(), before);
  }
}

// A recovery step that fails names its file, is told as the system's
// reason, and leaves what the next recovery finishes.
TEST(Recovery, AFailedStepIsFinishedByTheNextRun) {
  Stopped count;
  stop_sort(&count, between_files);
  ASSERT_FALSE(HasFatalFailure());
  int start = count.fs.operations();
  recover_in(count.fs);
  int operations = count.fs.operations() - start;
  size_t failures = 0;
  for (int failing = 1; failing <= operations; failing++) {
    Stopped stopped;
    stop_sort(&stopped, between_files);
    stopped.fs.fail_at = {stopped.fs.operations() + failing};
    std::vector<Refused> refused = recover_in(stopped.fs);
    stopped.fs.fail_at.clear();
    if (!refused.empty()) {
      failures++;
      EXPECT_TRUE(refused[0].fault.file == SUMMARY || refused[0].fault.file == INDEX ||
                  refused[0].fault.file == "MAIL?IDX.JOV" || refused[0].fault.file.starts_with("."))
          << refused[0].fault.file;
      EXPECT_EQ(refused[0].fault.error.code, EIO);
    }
    EXPECT_TRUE(recover_in(stopped.fs).empty());
    EXPECT_EQ(stopped.fs.contents(), NEW_PAIR);
  }
  EXPECT_GT(failures, 0U);
}

// An append-only directory, or an append-only or immutable mailbag file:
// nothing is made, and a recovery in such a directory acts on nothing.
TEST(Recovery, AnAppendOnlyDirectoryIsRefused) {
  for (const std::string& refusing : {std::string("."), SUMMARY, INDEX}) {
    SCOPED_TRACE(refusing);
    ModelFs fs;
    put_old_pair(fs);
    fs.append_only = refusing == ".";
    if (refusing != ".") fs.immutable.insert(refusing);
    Fault fault;
    ASSERT_FALSE(sort_pair(fs, &fault));
    EXPECT_EQ(fault.error.code, EPERM);
    EXPECT_EQ(fault.file, refusing == "." ? SUMMARY : refusing);
    EXPECT_EQ(fault.stands, Fault::AS_THEY_WERE);
    EXPECT_EQ(fs.contents(), OLD_PAIR);
  }

  Stopped stopped;
  stop_sort(&stopped, between_files);
  ASSERT_FALSE(HasFatalFailure());
  stopped.fs.append_only = true;
  Files before = stopped.fs.contents();
  std::vector<Refused> refused = recover_in(stopped.fs);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].fault.error.code, EPERM);
  EXPECT_EQ(stopped.fs.contents(), before);

  // A recovery that would finish a run is refused before its first rename
  // where either file, or a copy, could not be replaced or moved: it would
  // leave the pair mixed.
  auto at_record_names = [](const std::string& entry) {
    return entry.starts_with("rename .SUMMARYA.JOV.") && entry.ends_with(".run");
  };
  for (bool (*stop)(const std::string&) : {+at_record_names, after_commit}) {
    for (bool copy : {false, true}) {
      Stopped halted;
      stop_sort(&halted, stop);
      ASSERT_FALSE(HasFatalFailure());
      halted.fs.immutable.insert(copy ? halted.index_copy : INDEX);
      Files left = halted.fs.contents();
      std::vector<Refused> refusals = recover_in(halted.fs);
      ASSERT_EQ(refusals.size(), 1U);
      EXPECT_EQ(refusals[0].fault.error.code, EPERM);
      EXPECT_EQ(refusals[0].fault.file, INDEX);
      EXPECT_EQ(halted.fs.contents(), left);
    }
  }
}

// Where the file system has no lock, a run's file younger than the lock's
// wait, by the file system's own clock, is waited for; one that stays young
// (a clock that runs ahead) leaves its run busy, which stops a run on that
// mailbag alone; an old one, or one dated far ahead, is taken at once.
TEST(Recovery, WithoutALockYoungFilesAreWaitedFor) {
  struct Case {
    const char* name;
    long age;  // seconds before the file system's now
    bool busy;
    bool looked_again;  // the files were looked at more than once
  };
  const Case cases[] = {
      {"an hour old", 3600, false, false},
      {"just made", 0, false, true},
      // A live run's file is no further ahead than the file system's
      // timestamps' step (two seconds where they have no fraction); a date
      // further ahead was set by a program, and keeps no run waiting.
      {"a second in the future", -1, true, true},
      {"an hour in the future", -3600, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped stopped;
    stop_sort(&stopped, before_commit);
    ASSERT_FALSE(HasFatalFailure());
    // The share's clock, not the machine's: the probe tells it.
    stopped.fs.clock().seconds += 86400;
    for (const std::string& copy : {stopped.summary_copy, stopped.index_copy}) {
      stopped.fs.inode(copy)->mtime.seconds = stopped.fs.clock().seconds - c.age;
      stopped.fs.inode(copy)->ctime = stopped.fs.inode(copy)->mtime;
    }
    DirectoryLock lock;
    lock.none = true;
    lock.wait_seconds = 1;
    int before = stopped.fs.operations();
    std::vector<Recovered> recovered;
    std::vector<Refused> refused = recover_in(stopped.fs, &recovered, lock);
    int stats = 0;
    for (size_t i = static_cast<size_t>(before); i < stopped.fs.log().size(); i++)
      stats += stopped.fs.log()[i].starts_with("stat .");
    // A look at each name to take it, one to see its age, and one more after
    // a new look at the directory: more is a wait.
    EXPECT_EQ(stats > 10, c.looked_again) << stats;
    if (c.busy) {
      ASSERT_EQ(refused.size(), 1U);
      EXPECT_TRUE(refused[0].busy);
      EXPECT_EQ(refused[0].index, INDEX);
      EXPECT_TRUE(recovered.empty());
    } else {
      EXPECT_TRUE(refused.empty());
      EXPECT_EQ(stopped.fs.contents(), OLD_PAIR);
    }
  }
}

// Where the file system has no lock, the runs a recovery acts on are those
// whose age it looked at: a run that starts while the recovery reads the
// clock is not touched, old as the other leftovers may be.
TEST(Recovery, WithoutALockARunThatStartsMeanwhileIsLeftAlone) {
  Stopped stopped;
  stop_sort(&stopped, before_commit);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string& copy : {stopped.summary_copy, stopped.index_copy}) {
    stopped.fs.inode(copy)->mtime.seconds -= 3600;
    stopped.fs.inode(copy)->ctime = stopped.fs.inode(copy)->mtime;
  }
  const std::string live = ".MAILAIDX.JOV.0123456789ab.new";
  stopped.fs.before = [&](ModelFs& fs, const std::string& op) {
    if (op == "remove" && !fs.inode(live)) fs.put(live, "a live run's file");
  };
  DirectoryLock lock;
  lock.none = true;
  lock.wait_seconds = 1;
  std::vector<Recovered> recovered;
  EXPECT_TRUE(recover_in(stopped.fs, &recovered, lock).empty());
  stopped.fs.before = nullptr;
  Files expected = OLD_PAIR;
  expected[live] = "a live run's file";
  EXPECT_EQ(stopped.fs.contents(), expected);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].what, Recovered::CLEARED);
}

// A run stopped before its commit point leaves only its ".new" files; a
// later run removes them, and only them: not another user's, not a
// directory, not jov-sort 1.1.0's names.
TEST(Recovery, RemovesOnlyTheRunsOwnFiles) {
  Stopped stopped;
  stop_sort(&stopped, before_commit);
  ASSERT_FALSE(HasFatalFailure());
  stopped.fs.put(".SUMMARYA.JOV.5e0a1b2c3d4f", "1.1.0's");
  stopped.fs.put(".SUMMARYB.JOV.aaaaaaaaaaaa.new", "another user's", ModelFs().runner + 1);
  stopped.fs.put_special(".SUMMARYC.JOV.bbbbbbbbbbbb.new", FileInfo::DIRECTORY);
  std::vector<Recovered> recovered;
  EXPECT_TRUE(recover_in(stopped.fs, &recovered).empty());
  Files left = stopped.fs.contents();
  EXPECT_EQ(left.size(), 5U) << show(left);
  EXPECT_EQ(left.count(stopped.summary_copy), 0U);
  EXPECT_EQ(left.count(stopped.index_copy), 0U);
  ASSERT_EQ(recovered.size(), 1U);
  EXPECT_EQ(recovered[0].what, Recovered::CLEARED);
}

// A run of jov-sort 1.2.0 that was stopped is never touched: its names do
// not say what this version's say.
TEST(Recovery, AnOlderVersionsRunIsLeftAlone) {
  ModelFs fs;
  fs.put(SUMMARY, NEW_SUMMARY);
  fs.put(INDEX, OLD_INDEX);
  fs.put(".SUMMARYA.JOV.0123456789ab.old", OLD_SUMMARY);
  fs.put(".MAILAIDX.JOV.0123456789ab.new", NEW_INDEX);
  fs.put(".MAILAIDX.JOV.0123456789ab.run", "jov-sort recovery record 1\n");
  Files before = fs.contents();
  std::vector<Refused> refused = recover_in(fs);
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_STREQ(refused[0].fault.why, "an interrupted jov-sort 1.2.0 left files beside it");
  EXPECT_EQ(fs.contents(), before);
}

}  // namespace
