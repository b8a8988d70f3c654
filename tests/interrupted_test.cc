// Runs jov-sort where a run before it was stopped, and where the directory
// or the system stands in the way of a change: the next run must find one
// whole pair and nothing beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"
#include "hash.h"

namespace {

// Ends a run with SIGKILL as it enters the |nth| |call|.
void kill_run_at(const TempDir& dir, const char* call, int nth) {
  std::string command = "cd '" + dir.path() + "' && strace -f -qq -o /dev/null -e trace=" + call +
                        " -e inject=" + call + ":signal=KILL:when=" + std::to_string(nth) + " '" +
                        JOV_SORT + "' > /dev/null 2>&1";
  ASSERT_NE(system(command.c_str()), 0) << command;
}

constexpr char REMOVED[] = "Removed what an interrupted sort left beside MAILAIDX.JOV\n\n";
constexpr char FINISHED[] = "Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV\n\n";
constexpr char COPY_GONE[] = "the copy an interrupted run made of it is gone";
constexpr char CHANGED_SINCE[] = "it changed after an interrupted run and its pair did not";

// What a run prints after the banner when it sorts |count| records.
std::string sorting(unsigned count) {
  return success_output("MAILAIDX.JOV", count).substr(sizeof BANNER - 1);
}

// The line of a recovery that leaves the run |id| as it is; |id| is only
// known once the run has been stopped.
std::string refusal(const std::string& file, const std::string& reason, const std::string& id) {
  return "**ERROR** Unable to recover " + file + " - " + reason +
         "; keep what you want of the files named .*." + id + ".* and remove them - exiting...\n";
}

// The name under which an interrupted run left its new file for |target|,
// if any: ".TARGET.ID.new" or the record name, never the empty marker.
std::string hidden_name(const TempDir& dir, const std::string& target) {
  auto ends = [](const std::string& name, const std::string& end) {
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  for (const auto& [name, contents] : dir.snapshot())
    if (name.compare(0, target.size() + 2, "." + target + ".") == 0 &&
        (ends(name, ".new") || ends(name, ".run")))
      return name;
  return "";
}

// The empty marker an interrupted run left, if any.
std::string marker_in(const TempDir& dir) {
  for (const auto& [name, contents] : dir.snapshot())
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".rec") == 0) return name;
  return "";
}

// The run id in a hidden name ".NAME.ID....".
std::string run_id(const std::string& hidden) {
  return hidden.size() > 26 ? hidden.substr(14, 12) : "";
}

// Runs a shell command in |dir| with |env| set; the test stops if it fails.
void change(const TempDir& dir, const std::string& command,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::string line = "cd '" + dir.path() + "' &&";
  for (const auto& [name, value] : env)
    line.append(" ").append(name).append("='").append(value) += "'";
  line += " sh -ec '" + command + "'";
  ASSERT_EQ(system(line.c_str()), 0) << line;
}

// A run killed at a step of its commit, then an ordinary run: it says what
// it made of what it found, then sorts as an undisturbed run does, and
// leaves the files one undisturbed run leaves.
TEST(Interrupted, TheNextRunMakesThePairWhole) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    const char* call;
    int nth;
    std::string said;
    unsigned count = 45;
  };
  // A run's calls: fsync of the new summary file, of the new index file;
  // the empty marker made; rename of each file to its record name; fsync of
  // the directory (the commit point); rename of each to its mailbag name;
  // fsync of the directory; the marker removed. From the marker on, the
  // next run finishes the sort.
  const Case cases[] = {
      {"as the new summary file goes to disk", "fsync", 1, REMOVED},
      {"as the new index file goes to disk", "fsync", 2, REMOVED},
      {"once the marker is made", "rename", 1, FINISHED},
      {"with the summary file alone under its record name", "rename", 2, FINISHED},
      {"with both under record names, the commit point not yet on disk", "rename", 3, FINISHED},
      {"as the commit point goes to disk", "fsync", 3, FINISHED},
      {"between the two final renames", "rename", 4, FINISHED},
      // Only the marker is left: nothing is renamed.
      {"as the new pair goes to disk", "fsync", 4, REMOVED},
      {"as the marker is removed", "unlink", 1, REMOVED},
      // A summary file of several read blocks: the old file's hash spans them.
      {"as the commit point of a large mailbag goes to disk", "fsync", 3, FINISHED, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir undisturbed, dir;
    write_mailbag(undisturbed, c.count, "Trailer\r\n");
    ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
    write_mailbag(dir, c.count, "Trailer\r\n");
    kill_run_at(dir, c.call, c.nth);
    EXPECT_GT(dir.snapshot().size(), 2u);
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, BANNER + c.said + sorting(c.count));
    EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
  }
}

// What a user does with the directory after a stop, and what the next run
// must make of it, one row per kind; whatever was done, no run leaves a
// mixed pair, and a run that refuses touches nothing.
TEST(Interrupted, EachLeftoverIsFinishedDroppedOrRefused) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  enum Left {
    UNTOUCHED,   // status 9: the directory as the user left it
    SORTED_OLD,  // the old packet sorted, the run's own names gone
    SORTED_NEW,  // the packet the user put in its place, sorted
    NO_MAILBAG,  // status 1: the run's own names gone, nothing else touched
  };
  struct Row {
    const char* name;
    const char* call;  // where the first run is killed
    int nth;
    std::string command;  // what the user does then; see |env| below
    Left left;
    std::string said;        // "{id}" stands for the stopped run's id
    bool foreign = false;    // the record is another user's than the next run's
    bool by_nobody = false;  // the next run is the user nobody's
  };
  // "{marker}" stands for the stopped run's marker.
  const std::string LEFT_MARKER =
      "Left {marker} alone: a directory stands at a name of jov-sort's own\n\n";
  const Row rows[] = {
      {"the old summary file put back with cp between the final renames", "rename", 4,
       "cp \"$OLD/SUMMARYA.JOV\" .", SORTED_OLD, REMOVED},
      {"the old index file put back with cp between the final renames", "rename", 4,
       "cp \"$OLD/MAILAIDX.JOV\" .", SORTED_OLD, FINISHED},
      {"the old pair put back with cp -p between the final renames", "rename", 4,
       "cp -p \"$OLD/SUMMARYA.JOV\" \"$OLD/MAILAIDX.JOV\" .", SORTED_OLD, REMOVED},
      {"the index file's hidden copy cut short between the final renames", "rename", 4,
       "truncate -s -1 \"$INDEX_COPY\"", UNTOUCHED, refusal("MAILAIDX.JOV", COPY_GONE, "{id}")},
      {"the index file's hidden copy deleted at the commit point", "fsync", 3, "rm \"$INDEX_COPY\"",
       SORTED_OLD, REMOVED},
      {"the summary file's hidden copy deleted at the commit point", "fsync", 3,
       "rm \"$SUMMARY_COPY\"", SORTED_OLD, REMOVED},
      {"a new packet unzipped over the mailbag, its older times kept", "rename", 4,
       "cp -p \"$NEW/SUMMARYA.JOV\" \"$NEW/MAILAIDX.JOV\" .", SORTED_NEW, REMOVED},
      {"a new packet copied over the mailbag at the commit point", "fsync", 3,
       "cp \"$NEW/SUMMARYA.JOV\" \"$NEW/MAILAIDX.JOV\" .", SORTED_NEW, REMOVED},
      {"a new packet copied over the mailbag after the index file's record rename", "rename", 3,
       "cp \"$NEW/SUMMARYA.JOV\" \"$NEW/MAILAIDX.JOV\" .", SORTED_NEW, REMOVED},
      {"a new packet moved over the mailbag between the final renames", "rename", 4,
       "cp \"$NEW/SUMMARYA.JOV\" s.tmp && cp \"$NEW/MAILAIDX.JOV\" i.tmp && "
       "mv s.tmp SUMMARYA.JOV && mv i.tmp MAILAIDX.JOV",
       SORTED_NEW, REMOVED},
      {"the summary file alone replaced at the commit point", "fsync", 3,
       "cp \"$NEW/SUMMARYA.JOV\" .", UNTOUCHED, refusal("SUMMARYA.JOV", CHANGED_SINCE, "{id}")},
      {"the index file alone replaced at the commit point", "fsync", 3,
       "cp \"$NEW/MAILAIDX.JOV\" .", UNTOUCHED, refusal("MAILAIDX.JOV", CHANGED_SINCE, "{id}")},
      {"the summary file alone replaced between the final renames", "rename", 4,
       "cp \"$NEW/SUMMARYA.JOV\" .", UNTOUCHED, refusal("SUMMARYA.JOV", CHANGED_SINCE, "{id}")},
      {"the index file alone replaced between the final renames", "rename", 4,
       "cp \"$NEW/MAILAIDX.JOV\" .", UNTOUCHED, refusal("MAILAIDX.JOV", CHANGED_SINCE, "{id}")},
      // What is planted at a hidden name holds the bytes the record asks
      // for, and still is never put in place.
      {"a symbolic link to a file outside at the index file's hidden name", "rename", 4,
       "cp \"$INDEX_COPY\" \"$OUT/planted\" && rm \"$INDEX_COPY\" && "
       "ln -s \"$OUT/planted\" \"$INDEX_COPY\"",
       UNTOUCHED, refusal("MAILAIDX.JOV", COPY_GONE, "{id}")},
      {"a FIFO at the index file's hidden name", "rename", 4,
       "rm \"$INDEX_COPY\" && mkfifo \"$INDEX_COPY\"", UNTOUCHED,
       refusal("MAILAIDX.JOV", COPY_GONE, "{id}")},
      {"NOTES.TXT, with the new index file's bytes, linked at its hidden name", "rename", 4,
       "mv \"$INDEX_COPY\" NOTES.TXT && ln NOTES.TXT \"$INDEX_COPY\"", UNTOUCHED,
       refusal("MAILAIDX.JOV", COPY_GONE, "{id}")},
      {"a symbolic link to a file outside at the summary file's hidden name", "fsync", 3,
       "cp \"$SUMMARY_COPY\" \"$OUT/planted\" && rm \"$SUMMARY_COPY\" && "
       "ln -s \"$OUT/planted\" \"$SUMMARY_COPY\"",
       SORTED_OLD, REMOVED},
      {"NOTES.TXT linked at the summary file's hidden name", "fsync", 3,
       "rm \"$SUMMARY_COPY\" && ln NOTES.TXT \"$SUMMARY_COPY\"", SORTED_OLD, REMOVED},
      {"both old files touched at the commit point", "fsync", 3, "touch SUMMARYA.JOV MAILAIDX.JOV",
       SORTED_OLD, FINISHED},
      {"the old index file given an older date between the final renames", "rename", 4,
       "touch -d \"1 hour ago\" MAILAIDX.JOV", SORTED_OLD, FINISHED},
      {"the mailbag deleted between the final renames", "rename", 4, "rm SUMMARYA.JOV MAILAIDX.JOV",
       NO_MAILBAG, REMOVED},
      {"the mailbag deleted at the commit point", "fsync", 3, "rm SUMMARYA.JOV MAILAIDX.JOV",
       NO_MAILBAG, REMOVED},
      // Another user's names are never acted on and stop nothing; the
      // mailbag owner's count as the run's own, as root's run gives its
      // new files the old files' owner.
      {"another user's names beside the whole old pair", "fsync", 3,
       "chown 65534:65534 .SUMMARYA.JOV.* .MAILAIDX.JOV.*", SORTED_OLD, "", true},
      {"a planted record of another user that would refuse the pair", "fsync", 2,
       "rm .*.new && touch .SUMMARYA.JOV.0123456789ab.MAILAIDX.JOV.1-1-1.1-1.1-1.1-1.run "
       ".MAILAIDX.JOV.0123456789ab.run && chown 65534:65534 .*.0123456789ab.*",
       SORTED_OLD, "", true},
      {"root's run on the owner's mailbag, finished by the owner", "rename", 4,
       "chown 65534:65534 . SUMMARYA.JOV MAILAIDX.JOV NOTES.TXT .*.run .*.rec", SORTED_OLD,
       FINISHED, false, true},
      // Root's files beside another user's mailbag, seen by that user's run:
      // it cannot read them, and says so.
      {"a run of another user beside a half changed pair of root's", "rename", 4, "chmod 755 .",
       UNTOUCHED, "**ERROR** Unable to recover MAILAIDX.JOV - Permission denied - exiting...\n",
       true, true},
      {"a run of another user on its own whole pair, a record of root's beside it", "fsync", 3,
       "chown 65534:65534 . SUMMARYA.JOV MAILAIDX.JOV NOTES.TXT", SORTED_OLD, "", true, true},
      {"the marker deleted between the final renames", "rename", 4, "rm .*.rec", SORTED_OLD,
       FINISHED},
      // A directory at a name of the run's own is no file of a run: it is
      // named, left, and stops nothing.
      {"a directory made at the marker's name at the commit point", "fsync", 3,
       "rm \"$MARKER\" && mkdir \"$MARKER\"", SORTED_OLD, LEFT_MARKER + FINISHED},
      {"a directory made at the marker's name once the pair is whole", "fsync", 4,
       "rm \"$MARKER\" && mkdir \"$MARKER\"", SORTED_OLD, LEFT_MARKER},
  };
  TempDir old, fresh, sorted_old, sorted_fresh;
  write_mailbag(old, 45, "Trailer\r\n");
  write_mailbag(sorted_old, 45, "Trailer\r\n");
  ASSERT_EQ(run_jov_sort(sorted_old.path()).status, 0);
  // Another packet, of another size, as unzipped: with older dates.
  write_mailbag(fresh, 30, "New packet\r\n");
  change(fresh, "touch -d \"2 days ago\" SUMMARYA.JOV MAILAIDX.JOV");
  write_mailbag(sorted_fresh, 30, "New packet\r\n");
  ASSERT_EQ(run_jov_sort(sorted_fresh.path()).status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.foreign || row.by_nobody) && geteuid() != 0) continue;
    TempDir dir, outside;
    write_mailbag(dir, 45, "Trailer\r\n");
    dir.write("NOTES.TXT", "the reader's notes\r\n");
    kill_run_at(dir, row.call, row.nth);
    std::string summary_copy = hidden_name(dir, "SUMMARYA.JOV");
    std::string index_copy = hidden_name(dir, "MAILAIDX.JOV");
    std::string marker = marker_in(dir);
    // Once the pair is whole, the marker alone is left.
    std::string id = run_id(index_copy.empty() ? marker : index_copy);
    ASSERT_FALSE(id.empty());
    change(dir, row.command,
           {{"OLD", old.path()},
            {"NEW", fresh.path()},
            {"OUT", outside.path()},
            {"SUMMARY_COPY", summary_copy},
            {"INDEX_COPY", index_copy},
            {"MARKER", marker}});
    auto before = dir.snapshot();
    auto outside_before = outside.snapshot();

    RunResult run = run_jov_sort(dir.path(), row.by_nobody);

    std::string said = row.said;
    for (const auto& [field, value] : {std::pair{"{id}", id}, {"{marker}", marker}})
      if (size_t at = said.find(field); at != std::string::npos)
        said.replace(at, strlen(field), value);
    // The run's own names go, but a directory at one of them.
    auto expected = before;
    for (auto it = expected.begin(); it != expected.end();)
      it = row.foreign || it->first.find("." + id + ".") == std::string::npos ||
                   it->second == "<dir>"
               ? std::next(it)
               : expected.erase(it);
    switch (row.left) {
      case UNTOUCHED:
        EXPECT_EQ(run.status, 9);
        EXPECT_EQ(run.output, BANNER + said);
        expected = before;
        break;
      case SORTED_OLD:
      case SORTED_NEW: {
        const TempDir& sorted = row.left == SORTED_OLD ? sorted_old : sorted_fresh;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, BANNER + said + sorting(row.left == SORTED_OLD ? 45 : 30));
        for (const char* name : {"SUMMARYA.JOV", "MAILAIDX.JOV"})
          expected[name] = sorted.read(name);
        break;
      }
      case NO_MAILBAG:
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, BANNER + said + "No MAIL?IDX.JOV file found - exiting...\n");
        break;
    }
    EXPECT_EQ(dir.snapshot(), expected);
    EXPECT_EQ(outside.snapshot(), outside_before);
  }
}

// Mail added to both files after a stop, at a point where both old files
// still stand: the longer files begin with the bytes the record names as
// the old ones, and are still another packet. The next run sorts every
// message of it, as an undisturbed run does; the stale copies never take
// its place.
TEST(Interrupted, MailAddedAfterAStopIsSortedWhole) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    const char* call;
    int nth;
    std::string trailer;  // kept behind the list, the new mail before it
  };
  const Case cases[] = {
      {"at the commit point", "fsync", 3, ""},
      {"at the commit point, a trailer behind the list", "fsync", 3, "Trailer\r\n"},
      {"once the marker is made", "rename", 1, ""},
      {"with the summary file alone under its record name", "rename", 2, ""},
  };
  const unsigned count = 45, added = 2;
  std::string more;
  for (unsigned number = count + 1; number <= count + added; number++)
    more += list_line(number, "GENERAL", "Sender", "Subject " + std::to_string(1000 + number));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // index_records(n) begins with index_records(m) for m < n: the records
    // of the new mail come behind the old ones, one beside each new line.
    const std::string index = index_records(count + added);
    const std::string summary = PREAMBLE + reversed_list(count) + (more + c.trailer);
    TempDir undisturbed, dir, mail;
    undisturbed.write("MAILAIDX.JOV", index);
    undisturbed.write("SUMMARYA.JOV", summary);
    ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
    mail.write("records", index.substr(index_records(count).size()));
    mail.write("summary", summary);
    write_mailbag(dir, count, c.trailer);
    kill_run_at(dir, c.call, c.nth);
    // Past the commit point: the record stands.
    ASSERT_FALSE(marker_in(dir).empty());
    // The mail goes into the old files themselves, as a reader adds it.
    change(dir, "cat \"$MAIL/records\" >> MAILAIDX.JOV && cat \"$MAIL/summary\" > SUMMARYA.JOV",
           {{"MAIL", mail.path()}});
    ASSERT_EQ(dir.read("MAILAIDX.JOV"), index);
    ASSERT_EQ(dir.read("SUMMARYA.JOV"), summary);
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, BANNER + std::string(REMOVED) + sorting(count + added));
    EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
  }
}

// A signal that comes while a recovery renames and removes waits until
// the recovery is done and its line is out, even through a pipe, whose
// output is held until then: the run ends by it before it sorts, the
// stopped sort finished and said so.
TEST(Interrupted, ASignalDuringTheRecoveryWaitsForItsLine) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    const char* call;  // where the first run is killed
    int nth;
  };
  // The recovery's first fsync: of the directory, once a new file has
  // taken its record name and before the final renames; else after them.
  const Case cases[] = {
      {"before the final renames", "rename", 2},
      {"after the final renames, before the marker goes", "fsync", 3},
  };
  TempDir sorted;
  write_mailbag(sorted, 45, "Trailer\r\n");
  ASSERT_EQ(run_jov_sort(sorted.path()).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_mailbag(dir, 45, "Trailer\r\n");
    kill_run_at(dir, c.call, c.nth);
    RunOptions options;
    options.trace = "/dev/null";
    options.inject = "inject=fsync:signal=TERM:when=1";
    RunResult run = run_jov_sort(dir.path(), options);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.output, BANNER + std::string(FINISHED));
    EXPECT_EQ(dir.snapshot(), sorted.snapshot());
  }
}

// A new packet unzipped while a recovery finishes a stopped sort is never
// overwritten: the recovery looks again at both mailbag files and at the
// copy before each rename, stops at the first that changed, and leaves
// everything as it then stands; the next run looks at it afresh. The
// recovery is held at its fsync of the directory, between the index
// file's rename to its record name and the final renames.
TEST(Interrupted, ANewPacketDuringTheRecoveryIsLeftAsItStands) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  enum Then { SORTED_OLD, SORTED_NEW, REFUSED };
  struct Case {
    const char* name;
    std::string command;  // what is done while the recovery is held
    std::string file;     // the file it names; "{copy}": the summary file's copy
    Then then;            // what the next run makes of it
  };
  const Case cases[] = {
      {"a new packet copied over the mailbag", "cp \"$NEW/SUMMARYA.JOV\" \"$NEW/MAILAIDX.JOV\" .",
       "SUMMARYA.JOV", SORTED_NEW},
      // The same file, bytes and times, changed only in its change time.
      {"the summary file copied out and back with cp -p",
       "cp -p SUMMARYA.JOV \"$OUT/s\" && cp -p \"$OUT/s\" SUMMARYA.JOV", "SUMMARYA.JOV",
       SORTED_OLD},
      // The summary file stands as it was seen: the index file is next.
      {"the index file alone replaced", "cp \"$NEW/MAILAIDX.JOV\" .", "MAILAIDX.JOV", REFUSED},
      // Its bytes are the same, its times are not: it is looked at again all
      // the same, and the next run finishes the sort from it.
      {"the summary file's copy touched", "touch \"$SUMMARY_COPY\"", "{copy}", SORTED_OLD},
  };
  TempDir fresh, sorted_old, sorted_fresh;
  write_mailbag(fresh, 30, "New packet\r\n");
  change(fresh, "touch -d \"2 days ago\" SUMMARYA.JOV MAILAIDX.JOV");
  write_mailbag(sorted_old, 45, "Trailer\r\n");
  ASSERT_EQ(run_jov_sort(sorted_old.path()).status, 0);
  write_mailbag(sorted_fresh, 30, "New packet\r\n");
  ASSERT_EQ(run_jov_sort(sorted_fresh.path()).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, logs;
    write_mailbag(dir, 45, "Trailer\r\n");
    // The summary file under its record name, the index file's still new.
    kill_run_at(dir, "rename", 2);
    std::string summary_copy = hidden_name(dir, "SUMMARYA.JOV");
    std::string id = run_id(summary_copy);
    ASSERT_FALSE(id.empty());
    RunOptions options;
    options.trace = logs.path() + "/trace";
    options.inject = "inject=fsync:delay_enter=1500000:when=1";
    Started started = start_jov_sort(dir.path(), options);
    // strace logs the call as the run enters it, before the delay.
    bool held = false;
    for (int tries = 0; tries < 1000 && !held; tries++) {
      held = logs.read("trace").find("fsync(") != std::string::npos;
      if (!held) usleep(10000);
    }
    EXPECT_TRUE(held);
    change(dir, c.command,
           {{"NEW", fresh.path()}, {"OUT", logs.path()}, {"SUMMARY_COPY", summary_copy}});
    EXPECT_EQ(logs.read("trace").find("(DELAYED)"), std::string::npos)
        << "the change came after the delay";
    auto changed = dir.snapshot();
    RunResult run = finish_jov_sort(started);
    std::string file = c.file == "{copy}" ? summary_copy : c.file;
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, std::string(BANNER) + "**ERROR** Unable to recover " + file +
                              " - it changed during the recovery - exiting...\n");
    EXPECT_EQ(dir.snapshot(), changed);

    run = run_jov_sort(dir.path());
    switch (c.then) {
      case SORTED_OLD:
      case SORTED_NEW: {
        bool old = c.then == SORTED_OLD;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output,
                  BANNER + std::string(old ? FINISHED : REMOVED) + sorting(old ? 45 : 30));
        EXPECT_EQ(dir.snapshot(), (old ? sorted_old : sorted_fresh).snapshot());
        break;
      }
      case REFUSED:
        EXPECT_EQ(run.status, 9);
        EXPECT_EQ(run.output, BANNER + refusal("MAILAIDX.JOV", CHANGED_SINCE, id));
        EXPECT_EQ(dir.snapshot(), changed);
        break;
    }
  }
}

// A run stopped by jov-sort 1.3.0 left the names and the record that this
// version writes; they are written out here as 1.3.0 wrote them, for a
// mailbag of three messages, so that a change of their form fails here.
// Its sizes and hashes (XXH3, 64 bits, in hexadecimal without leading
// zeros) were worked out once.
TEST(Interrupted, AStopOfVersion130IsFinishedOrDropped) {
  const std::string HEAD = "Hub BBS\r\nMessages that you selected:\r\n----\r\n";
  const std::string OLD_SUMMARY = HEAD +
                                  "3     GENERAL    From: Ann                    Subj: Picnic\r\n"
                                  "1     GENERAL    From: Bob                    Subj: Picnic\r\n"
                                  "2     GENERAL    From: Cy                     Subj: Apples\r\n";
  const std::string OLD_INDEX = "ThreeRecord.OneRecord...TwoRecord...";
  // What the sort writes: message 3 linked to message 1, the same subject
  // just before it.
  const std::string NEW_SUMMARY = HEAD +
                                  "2     GENERAL    From: Cy                     Subj: Apples\r\n"
                                  "1     GENERAL    From: Bob                    Subj: Picnic\r\n"
                                  "3     GENERAL    From: Ann                    Subj: Picnic\r\n";
  const std::string NEW_INDEX = std::string("TwoRec\0\0d...OneRec\0\0d...ThreeR\1\0ord.", 36);
  const std::string RECORD =
      "e0-e0-5c44fd9fff73a277.e0-20789dcea4b5835d.24-9da6580dae7a6156.24-3b1f0f64ec1d6bf";
  const std::string SUMMARY_RUN = ".SUMMARYA.JOV.5eed0130c0de.MAILAIDX.JOV." + RECORD + ".run";
  const std::string INDEX_RUN = ".MAILAIDX.JOV.5eed0130c0de.SUMMARYA.JOV." + RECORD + ".run";
  const std::string MARKER = ".SUMMARYA.JOV.5eed0130c0de.MAILAIDX.JOV." + RECORD + ".rec";
  for (auto [text, hash] : {std::pair{&OLD_SUMMARY, 0x5c44fd9fff73a277ULL},
                            {&NEW_SUMMARY, 0x20789dcea4b5835dULL},
                            {&OLD_INDEX, 0x9da6580dae7a6156ULL},
                            {&NEW_INDEX, 0x3b1f0f64ec1d6bfULL}})
    ASSERT_EQ(hash_bytes(bytes(*text)), hash)
        << "the files no longer have the hashes 1.3.0 gave them";
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Files left;  // what the stopped run left
    const char* said;
  };
  const Case cases[] = {
      {"at its commit point, both old files in place",
       {{"SUMMARYA.JOV", OLD_SUMMARY},
        {"MAILAIDX.JOV", OLD_INDEX},
        {SUMMARY_RUN, NEW_SUMMARY},
        {INDEX_RUN, NEW_INDEX},
        {MARKER, ""}},
       FINISHED},
      {"between the final renames",
       {{"SUMMARYA.JOV", NEW_SUMMARY},
        {"MAILAIDX.JOV", OLD_INDEX},
        {INDEX_RUN, NEW_INDEX},
        {MARKER, ""}},
       FINISHED},
      {"before its commit point, its new index file cut short",
       {{"SUMMARYA.JOV", OLD_SUMMARY},
        {"MAILAIDX.JOV", OLD_INDEX},
        {".SUMMARYA.JOV.5eed0130c0de.new", NEW_SUMMARY},
        {".MAILAIDX.JOV.5eed0130c0de.new", NEW_INDEX.substr(0, 12)}},
       REMOVED},
  };
  const Files sorted = {{"SUMMARYA.JOV", NEW_SUMMARY}, {"MAILAIDX.JOV", NEW_INDEX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, contents] : c.left) dir.write(name, contents);
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, BANNER + std::string(c.said) + sorting(3));
    EXPECT_EQ(dir.snapshot(), sorted);
  }
}

// Between the final renames the summary file is new and the index file
// old: a user who deletes the index file's leftovers, the one or all of
// them, must not leave a half new pair that the next run sorts as if it
// were whole.
TEST(Interrupted, AHalfChangedPairIsNeverSortedAsWhole) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  for (const char* deleted : {"rm \"$INDEX_COPY\"", "rm .MAILAIDX.JOV.*"}) {
    SCOPED_TRACE(deleted);
    TempDir dir;
    write_mailbag(dir, 45, "Trailer\r\n");
    kill_run_at(dir, "rename", 4);
    std::string copy = hidden_name(dir, "MAILAIDX.JOV");
    ASSERT_FALSE(copy.empty());
    change(dir, deleted, {{"INDEX_COPY", copy}});
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, BANNER + refusal("MAILAIDX.JOV", COPY_GONE, run_id(copy)));
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// A refusal concerns its own mailbag: another letter's leftover, however
// mixed its pair, keeps no run off MAILAIDX.JOV, and is left as it is.
TEST(Interrupted, AnotherMailbagsLeftoverBlocksNoOther) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir, sorted, other;
  write_mailbag(sorted, 45);
  ASSERT_EQ(run_jov_sort(sorted.path()).status, 0);
  write_mailbag(other, 20, "Another packet\r\n");
  dir.write("MAILBIDX.JOV", index_records(30));
  dir.write("SUMMARYB.JOV", PREAMBLE + reversed_list(30));
  kill_run_at(dir, "rename", 4);
  // The B pair is now half changed, and its summary file replaced as well.
  change(dir, "cp \"$OTHER/SUMMARYA.JOV\" SUMMARYB.JOV", {{"OTHER", other.path()}});
  auto b_files = dir.snapshot();
  std::string id = run_id(hidden_name(dir, "MAILBIDX.JOV"));
  ASSERT_FALSE(id.empty());
  write_mailbag(dir, 45);
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, BANNER + sorting(45));
  auto expected = b_files;
  for (const char* name : {"SUMMARYA.JOV", "MAILAIDX.JOV"}) expected[name] = sorted.read(name);
  EXPECT_EQ(dir.snapshot(), expected);
  // Alone, the B pair is refused, and named.
  for (const char* name : {"SUMMARYA.JOV", "MAILAIDX.JOV"})
    unlink((dir.path() + "/" + name).c_str());
  run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(run.output, BANNER + refusal("SUMMARYB.JOV", CHANGED_SINCE, id));
  EXPECT_EQ(dir.snapshot(), b_files);
}

// A change that another program makes to either file while a run sorts is
// never lost: the run ends with status 9 and leaves both files as they are
// then. The run is held at its first fsync while the file is changed; a
// change of the inode alone (a mode, a rewrite that keeps size and times)
// tells only by the change time.
TEST(Interrupted, AChangeDuringTheRunIsNeverLost) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    std::string command;
    const char* file;
  };
  const Case cases[] = {
      {"the summary file's mode changed", "chmod 0640 SUMMARYA.JOV", "SUMMARYA.JOV"},
      {"the index file's mode changed", "chmod 0640 MAILAIDX.JOV", "MAILAIDX.JOV"},
      {"the summary file rewritten in place, its size and times kept",
       "cp -p SUMMARYA.JOV \"$OUT/ref\" && printf X | dd of=SUMMARYA.JOV conv=notrunc "
       "2>/dev/null && touch -r \"$OUT/ref\" SUMMARYA.JOV",
       "SUMMARYA.JOV"},
      {"the index file rewritten in place, its size and times kept",
       "cp -p MAILAIDX.JOV \"$OUT/ref\" && printf X | dd of=MAILAIDX.JOV conv=notrunc "
       "2>/dev/null && touch -r \"$OUT/ref\" MAILAIDX.JOV",
       "MAILAIDX.JOV"},
      {"the summary file replaced by another, its size and times kept",
       "cp -p SUMMARYA.JOV s.tmp && printf X | dd of=s.tmp conv=notrunc 2>/dev/null && "
       "touch -r SUMMARYA.JOV s.tmp && mv s.tmp SUMMARYA.JOV",
       "SUMMARYA.JOV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, outside;
    write_mailbag(dir, 45, "Trailer\r\n");
    RunOptions options;
    options.trace = "/dev/null";
    options.inject = "inject=fsync:delay_enter=400000:when=1";
    Started started = start_jov_sort(dir.path(), options);
    // The new summary file's name shows that the run has opened the old
    // files and is about to hold at the fsync.
    bool held = false;
    for (int tries = 0; tries < 2000 && !held; tries++) {
      held = !hidden_name(dir, "SUMMARYA.JOV").empty();
      if (!held) usleep(1000);
    }
    EXPECT_TRUE(held);
    change(dir, c.command, {{"OUT", outside.path()}});
    struct stat changed[2]{};
    stat((dir.path() + "/SUMMARYA.JOV").c_str(), &changed[0]);
    stat((dir.path() + "/MAILAIDX.JOV").c_str(), &changed[1]);
    std::map<std::string, std::string> expected{{"SUMMARYA.JOV", dir.read("SUMMARYA.JOV")},
                                                {"MAILAIDX.JOV", dir.read("MAILAIDX.JOV")}};
    RunResult run = finish_jov_sort(started);
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", 45) + "**ERROR** Unable to rewrite " +
                              c.file + " - it changed during the run - exiting...\n");
    EXPECT_EQ(dir.snapshot(), expected);
    struct stat now[2]{};
    stat((dir.path() + "/SUMMARYA.JOV").c_str(), &now[0]);
    stat((dir.path() + "/MAILAIDX.JOV").c_str(), &now[1]);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(now[i].st_ino, changed[i].st_ino);
      EXPECT_EQ(now[i].st_mode, changed[i].st_mode);
      EXPECT_EQ(now[i].st_mtim.tv_nsec, changed[i].st_mtim.tv_nsec);
    }
  }
}

// Where the file system has no lock (here, flock fails as on such a
// system), a young leftover may be a live run's: the run waits for it to
// age instead of taking it over, and can be ended while it waits.
TEST(Interrupted, WithoutALockAYoungLeftoverIsWaitedFor) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  TempDir dir, sorted;
  write_mailbag(sorted, 45);
  ASSERT_EQ(run_jov_sort(sorted.path()).status, 0);
  write_mailbag(dir, 45);
  kill_run_at(dir, "rename", 4);
  auto before = dir.snapshot();
  RunOptions options;
  options.trace = "/dev/null";
  options.inject = "inject=flock:error=ENOLCK";
  Started started = start_jov_sort(dir.path(), options);
  usleep(400000);
  EXPECT_EQ(dir.snapshot(), before);
  // The run under strace is its child; ending it ends strace too.
  std::string children =
      "/proc/" + std::to_string(started.pid) + "/task/" + std::to_string(started.pid) + "/children";
  int child = 0;
  if (FILE* file = fopen(children.c_str(), "r")) {
    if (fscanf(file, "%d", &child) != 1) child = 0;
    fclose(file);
  }
  ASSERT_GT(child, 0);
  kill(child, SIGKILL);
  RunResult waited = finish_jov_sort(started);
  EXPECT_NE(waited.status, 0);
  EXPECT_EQ(dir.snapshot(), before);
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, BANNER + std::string(FINISHED) + sorting(45));
  EXPECT_EQ(dir.snapshot(), sorted.snapshot());
}

// A run that waits for the lock while the run holding it is stopped midway
// makes what that run left whole before it reads the mailbag.
TEST(Interrupted, ARunStoppedWhileTheNextWaits) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const unsigned count = 45;
  TempDir undisturbed, dir;
  write_mailbag(undisturbed, count);
  ASSERT_EQ(run_jov_sort(undisturbed.path()).status, 0);
  write_mailbag(dir, count);
  // The first run holds the lock for a second once it has it, then is
  // killed between its two files; the second starts once the lock is held.
  std::string first =
      "cd '" + dir.path() +
      "' && strace -f -qq -o /dev/null -e trace=flock,rename -e "
      "inject=flock:delay_exit=1000000:when=1 -e inject=rename:signal=KILL:when=2 '" +
      JOV_SORT + "' > /dev/null 2>&1 &";
  ASSERT_EQ(system(first.c_str()), 0);
  int lock = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  for (int tries = 0; tries < 500 && flock(lock, LOCK_EX | LOCK_NB) == 0; tries++) {
    flock(lock, LOCK_UN);
    usleep(10000);
  }
  close(lock);
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 0);
  // The lock comes before the directory is read: the line stands before
  // the count line.
  std::string said = std::string(WAITING) +
                     "Finished the interrupted sort of MAILAIDX.JOV and SUMMARYA.JOV\n\n" +
                     count_line("MAILAIDX.JOV", count);
  EXPECT_EQ(run.output.substr(0, sizeof BANNER - 1 + said.size()), BANNER + said);
  EXPECT_EQ(dir.snapshot(), undisturbed.snapshot());
}

// What a stopped run left, where the directory cannot be read to look for
// it, or takes no change, is neither taken for whole nor touched.
TEST(Interrupted, WhatCannotBeRecoveredIsLeftAlone) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    const char* name;
    std::string command;  // runs jov-sort in the current directory
    std::string message;
  };
  const std::string binary = std::string("'") + JOV_SORT + "'";
  std::vector<Case> cases = {
      {"the directory cannot be read",
       "strace -f -qq -o /dev/null -e trace=getdents64 -e inject=getdents64:error=EIO:when=1 " +
           binary,
       "**ERROR** Unable to recover MAIL?IDX.JOV - Input/output error - exiting...\n"},
  };
  if (geteuid() == 0 && have("chattr"))
    cases.push_back({"an append-only directory",
                     "chattr +a . && " + binary + "; s=$?; chattr -a .; exit $s",
                     "**ERROR** Unable to recover MAILAIDX.JOV - Operation not permitted - "
                     "exiting...\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, logs;
    write_mailbag(dir, 45);
    kill_run_at(dir, "rename", 2);
    auto before = dir.snapshot();
    // LeakSanitizer cannot run under strace, and would end the run with 1.
    std::string command = "cd '" + dir.path() + "' && (export ASAN_OPTIONS=detect_leaks=0; " +
                          c.command + ") > '" + logs.path() + "/output'";
    int status = system(command.c_str());
    std::string output = logs.read("output");
    // A recovery that fails is a 9, never the 10 of a directory in use.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    EXPECT_EQ(output, BANNER + c.message);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

}  // namespace
