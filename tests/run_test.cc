// Runs the built jov-sort in a fresh directory and checks what it prints, its
// exit status and the files it leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace {

std::string zeros(size_t size) {
  return std::string(size, '\0');
}

TEST(Run, NoIndexFile) {
  struct Case {
    const char* name;
    void (*make)(const TempDir&);
  };
  const Case cases[] = {
      {"empty directory", [](const TempDir&) {}},
      {"a directory of that name",
       [](const TempDir& dir) { mkdir((dir.path() + "/MAILAIDX.JOV").c_str(), 0755); }},
      {"a symbolic link of that name",
       [](const TempDir& dir) {
         dir.write("target", zeros(24));
         EXPECT_EQ(symlink("target", (dir.path() + "/MAILAIDX.JOV").c_str()), 0);
       }},
      {"a name one byte too long",
       [](const TempDir& dir) { dir.write("MAILAIDX.JOVX", zeros(24)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    dir.write("SUMMARYA.JOV", PREAMBLE + list_line(1, "A", "B", "C"));
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, std::string(BANNER) + "No MAIL?IDX.JOV file found - exiting...\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(Run, FailuresAfterTheCountLine) {
  struct Case {
    const char* name;
    std::string index_name;
    size_t index_size;
    bool summary;
    std::string count_line;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"15001 records", "MAILAIDX.JOV", 180012, true,
       "MAILAIDX.JOV has 15001 Records, 1110074 Bytes Needed to Sort\n\n",
       "This JOV-Sort can only sort 15000 records - Exiting...\n", 86},
      // Above 16 bits: neither count wraps.
      {"65536 records", "MAILAIDX.JOV", 786432, true,
       "MAILAIDX.JOV has 65536 Records, 4849664 Bytes Needed to Sort\n\n",
       "This JOV-Sort can only sort 15000 records - Exiting...\n", 86},
      {"no summary file", "MAIL7IDX.JOV", 24, false,
       "MAIL7IDX.JOV has 2 Records, 148 Bytes Needed to Sort\n\n",
       "Missing SUMMARY7.JOV file - exiting...\n", 2},
      // A "?" in the index file's name is a letter of its own: it must not
      // pair the index with SUMMARYA.JOV.
      {"a question mark for the letter", "MAIL?IDX.JOV", 24, true,
       "MAIL?IDX.JOV has 2 Records, 148 Bytes Needed to Sort\n\n",
       "Missing SUMMARY?.JOV file - exiting...\n", 2},
      {"a partial record", "MAILAIDX.JOV", 25, false,
       "MAILAIDX.JOV has 2 Records, 148 Bytes Needed to Sort\n\n",
       "Missing SUMMARYA.JOV file - exiting...\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(c.index_name, zeros(c.index_size));
    if (c.summary) dir.write("SUMMARYA.JOV", PREAMBLE);
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, BANNER + c.count_line + c.message);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// A store above its most is refused whatever the machine has, and the
// message gives the most it may have, not the machine's memory.
TEST(Run, RecordStoreLimits) {
  struct Case {
    size_t index_size;
    bool refused;
    const char* figure;  // where the store's own size refused it
  };
  const Case cases[] = {{0, true, nullptr},
                        {11, true, nullptr},
                        {size_t{14170} * 12, true, "1048575"},
                        {size_t{15000} * 12, true, "1048575"},
                        {size_t{14169} * 12, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index_size);
    TempDir dir;
    unsigned count = c.index_size / 12;
    dir.write("MAILAIDX.JOV", c.refused ? zeros(c.index_size) : index_records(count));
    dir.write("SUMMARYA.JOV", PREAMBLE + (c.refused ? "" : reversed_list(count)));
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    if (c.refused) {
      std::string expected =
          BANNER + count_line("MAILAIDX.JOV", count) + "Insufficient Heap Space - Only ";
      EXPECT_EQ(run.output.substr(0, expected.size()), expected);
      EXPECT_EQ(run.output.substr(run.output.size() - 17), " Bytes Available\n");
      if (c.figure) {
        EXPECT_EQ(run.output, expected + c.figure + " Bytes Available\n");
      }
      EXPECT_EQ(run.status, 3);
      EXPECT_EQ(dir.snapshot(), before);
    } else {
      EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", count));
      EXPECT_EQ(run.status, 0);
    }
  }
}

// A file the run may not open as it needs is refused before anything is
// read: the summary file for reading and writing, even by a user whom the
// system would let write it, and the index file for reading.
TEST(Run, FilesThatCannotBeOpened) {
  struct Case {
    const char* name;
    mode_t index_mode, summary_mode;
    bool unprivileged;  // run as another user than the files' owner
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"a summary file that nobody may write", 0644, 0444, false,
       "Unable to Open SUMMARYA.JOV - exiting...\n", 5},
      {"a summary file of another user", 0644, 0644, true,
       "Unable to Open SUMMARYA.JOV - exiting...\n", 5},
      {"an index file the runner may not read", 0, 0666, true,
       "Unable to Open MAILAIDX.JOV - exiting...\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("MAILAIDX.JOV", index_records(2));
    dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(2));
    chmod(dir.path().c_str(), 0777);
    chmod((dir.path() + "/MAILAIDX.JOV").c_str(), c.index_mode);
    chmod((dir.path() + "/SUMMARYA.JOV").c_str(), c.summary_mode);
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path(), c.unprivileged);
    EXPECT_EQ(run.output, BANNER + count_line("MAILAIDX.JOV", 2) + c.message);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// Of several mailbags, the one whose index file's name comes first in byte
// order is sorted, capitals before small letters, whichever the directory
// lists first; the others are not touched. A tmpfs lists the newest entry
// first: the mailbags are made in either order there.
TEST(Run, OfSeveralMailbagsTheFirstByName) {
  const std::string tmpfs = tmpfs_directory();
  struct Bag {
    std::string index, summary;
  };
  const std::vector<Bag> bags = {{"MAILBIDX.JOV", "SUMMARYB.JOV"},
                                 {"MAILCIDX.JOV", "SUMMARYC.JOV"},
                                 {"mailaidx.jov", "summarya.jov"}};
  std::vector<std::string> bases = {""};
  if (!tmpfs.empty()) bases.push_back(tmpfs);
  for (const std::string& base : bases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE((base.empty() ? "temporary directory" : base) +
                   (forward ? ", made in order" : ", made in reverse order"));
      TempDir dir(base);
      for (size_t i = 0; i < bags.size(); i++) {
        const Bag& bag = bags[forward ? i : bags.size() - 1 - i];
        dir.write(bag.index, index_records(3));
        dir.write(bag.summary, PREAMBLE + reversed_list(3));
      }
      auto before = dir.snapshot();
      RunResult run = run_jov_sort(dir.path());
      EXPECT_EQ(run.output, success_output("MAILBIDX.JOV", 3));
      EXPECT_EQ(run.status, 0);
      auto after = dir.snapshot();
      for (const Bag& bag : bags) {
        bool used = bag.index == "MAILBIDX.JOV";
        EXPECT_EQ(after[bag.index] == before[bag.index], !used) << bag.index;
        EXPECT_EQ(after[bag.summary] == before[bag.summary], !used) << bag.summary;
      }
    }
  }
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs to vary the directory's order on";
}

// Each index file is paired with the summary file named in its own case;
// without one, with the case variant that comes first in byte order,
// whichever the directory lists first (a tmpfs lists the newest first: the
// files are made in either order there).
TEST(Run, SummaryFileOfTheSameCase) {
  const std::string other = PREAMBLE + reversed_list(2);
  struct Case {
    const char* index_name;
    std::vector<const char*> summaries;  // the first is the one used
  };
  const Case cases[] = {{"MAILAIDX.JOV", {"SUMMARYA.JOV", "summarya.jov", "Summarya.jov"}},
                        {"mailaidx.jov", {"summarya.jov", "SUMMARYA.JOV"}},
                        {"MAILAIDX.JOV", {"summarya.jov"}},
                        {"MAILAIDX.JOV", {"Summarya.jov", "summarya.jov", "sUMMARYA.JOV"}},
                        {"mailaidx.jov", {"SUMMARYA.JOV", "Summarya.jov"}}};
  std::string sorted = PREAMBLE;
  for (unsigned i = 1; i <= 3; i++)
    sorted += list_line(i, "GENERAL", "Sender", "Subject " + std::to_string(1000 + i));
  for (const Case& c : cases) {
    for (bool forward : {true, false}) {
      SCOPED_TRACE(std::string(c.index_name) + " with " + c.summaries[0] +
                   (forward ? " made first" : " made last"));
      TempDir dir(tmpfs_directory());
      dir.write(c.index_name, index_records(3));
      std::vector<const char*> made = c.summaries;
      if (!forward) std::reverse(made.begin(), made.end());
      for (const char* name : made)
        dir.write(name, name == c.summaries[0] ? PREAMBLE + reversed_list(3) : other);
      RunResult run = run_jov_sort(dir.path());
      EXPECT_EQ(run.output, success_output(c.index_name, 3));
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(dir.read(c.summaries[0]), sorted);
      for (size_t i = 1; i < c.summaries.size(); i++) EXPECT_EQ(dir.read(c.summaries[i]), other);
    }
  }
}

// What a stopped run left beside a summary file stops the sort of that
// mailbag whatever the case of its index file's name: the leftover's name
// tells the index file in the summary's case.
TEST(Run, ALeftoverStopsItsMailbagInEitherCase) {
  const std::string legacy = ".SUMMARYA.JOV.0123456789ab.old";
  for (const char* index_name : {"MAILAIDX.JOV", "mailaidx.jov"}) {
    SCOPED_TRACE(index_name);
    TempDir dir;
    dir.write(index_name, index_records(3));
    dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(3));
    dir.write(legacy, "an old summary file\r\n");
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, BANNER + std::string("**ERROR** Unable to recover MAILAIDX.JOV - an "
                                               "interrupted jov-sort 1.2.0 left files beside it; "
                                               "keep what you want of the files named "
                                               ".*.0123456789ab.* and remove them - exiting...\n"));
    EXPECT_EQ(run.status, 9);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

// On a file system that finds a name in any case (FAT, exFAT), the summary
// file of the index file's case is found in whatever case the directory
// holds it, and keeps that name: the new file takes the old one's name, not
// the one asked for.
TEST(Run, NamesKeptWhereCaseIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a FAT file system";
  if (system(
          "{ command -v mkfs.vfat && command -v fusefat && command -v fusermount; } > /dev/null"))
    GTEST_SKIP() << "needs mkfs.vfat (dosfstools), fusefat and fusermount";
  TempDir work;
  const std::string image = work.path() + "/fat.img", mount = work.path() + "/fat";
  std::string make = "truncate -s 40M '" + image + "' && mkfs.vfat -F 32 '" + image +
                     "' > /dev/null 2>&1 && mkdir '" + mount + "' && fusefat -o rw+ '" + image +
                     "' '" + mount + "' > /dev/null 2>&1";
  if (system(make.c_str()) != 0) GTEST_SKIP() << "cannot mount a FAT file system here";
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (system(("fusermount -u '" + path + "'").c_str()) != 0) ADD_FAILURE() << "cannot unmount";
    }
  } unmount{mount};
  struct Case {
    const char* index;
    const char* summary;
  };
  const Case cases[] = {
      {"mailaidx.jov", "Summarya.Jov"},
      {"MAILAIDX.JOV", "summarya.jov"},
      {"mailbidx.jov", "SUMMARYB.JOV"},
  };
  std::string sorted = PREAMBLE;
  for (unsigned i = 1; i <= 3; i++)
    sorted += list_line(i, "GENERAL", "Sender", "Subject " + std::to_string(1000 + i));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " with " + c.summary);
    TempDir dir(mount);
    dir.write(c.index, index_records(3));
    dir.write(c.summary, PREAMBLE + reversed_list(3));
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, success_output(c.index, 3));
    EXPECT_EQ(run.status, 0);
    auto files = dir.snapshot();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.count(c.index), 1u);
    EXPECT_EQ(files.count(c.summary), 1u);
    EXPECT_EQ(files[c.summary], sorted);
  }
}

TEST(Run, SymbolicLinkIsNoSummaryFile) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index_records(2));
  dir.write("summary.txt", PREAMBLE + reversed_list(2));
  ASSERT_EQ(symlink("summary.txt", (dir.path() + "/SUMMARYA.JOV").c_str()), 0);
  auto before = dir.snapshot();
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.output,
            BANNER + count_line("MAILAIDX.JOV", 2) + "Missing SUMMARYA.JOV file - exiting...\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(dir.snapshot(), before);
}

TEST(Run, LowerCaseNamesAreFound) {
  TempDir dir;
  dir.write("mailbidx.jov", index_records(3));
  dir.write("summaryb.jov", PREAMBLE + reversed_list(3));
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.output, success_output("mailbidx.jov", 3));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(dir.read("summaryb.jov"), PREAMBLE + list_line(1, "GENERAL", "Sender", "Subject 1001") +
                                          list_line(2, "GENERAL", "Sender", "Subject 1002") +
                                          list_line(3, "GENERAL", "Sender", "Subject 1003"));
}

TEST(Run, ProgressTexts) {
  for (unsigned count : {19u, 20u, 39u, 40u, 45u}) {
    SCOPED_TRACE(count);
    TempDir dir;
    dir.write("MAILAIDX.JOV", index_records(count));
    dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(count));
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", count));
    EXPECT_EQ(run.status, 0);
  }
}

TEST(Run, WorkedExample) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index_records(45));
  dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(45));
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.output,
            "\xC2\xBB\xC2\xBB 'JOV Sort' DOS16M/286Extender Mailbag Threading and Subject Sorter "
            "Module v 1.01 \xC2\xAB\xC2\xAB\n\n"
            "MAILAIDX.JOV has 45 Records, 3330 Bytes Needed to Sort\n\n"
            "\r20 Records Read\r40 Records Read\r45 Records Total\n\n"
            "Sorting... Done!\n\n"
            "Rewriting Summary and Index Files.....");
  EXPECT_EQ(run.status, 0);
}

// |count| characters of UTF-8, two bytes each.
std::string utf8_e_acute(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; i++) text += "\xC3\xA9";
  return text;
}

TEST(Run, FailuresWhileLoading) {
  std::string good = reversed_list(21);
  struct Case {
    const char* name;
    std::string index;
    std::string summary;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {"a list one line short", index_records(21), PREAMBLE + good.substr(0, good.rfind("1    ")),
       "\r20 Records Read**ERROR** Ran out of strings in SUMMARYA.JOV - exiting...\n", 6},
      {"no marker line", index_records(2),
       list_line(1, "A", "B", "C") + list_line(2, "A", "B", "C"),
       "**ERROR** Ran out of strings in SUMMARYA.JOV - exiting...\n", 6},
      {"a line of 79 bytes", index_records(2),
       PREAMBLE + list_line(1, "A", "B", "C") + list_line(2, "A", "B", std::string(27, 'x')),
       "**ERROR** Bad list line 6 in SUMMARYA.JOV - exiting...\n", 8},
      // The limit counts bytes: 78 characters, but 104 bytes of UTF-8.
      {"a line of 78 characters in 104 bytes", index_records(2),
       PREAMBLE + list_line(1, "A", "B", "C") + list_line(2, "A", "B", utf8_e_acute(26)),
       "**ERROR** Bad list line 6 in SUMMARYA.JOV - exiting...\n", 8},
      {"a number above 65535", index_records(2),
       PREAMBLE + list_line(1, "A", "B", "C") + "70000 A          From: B   Subj: C\r\n",
       "**ERROR** Bad list line 6 in SUMMARYA.JOV - exiting...\n", 8},
      {"no digits", index_records(2),
       PREAMBLE + "      A          From: B   Subj: C\r\n" + list_line(1, "A", "B", "C"),
       "**ERROR** Bad list line 5 in SUMMARYA.JOV - exiting...\n", 8},
      {"an index cut inside a record", index_records(21) + "\x01\x02\x03\x04\x05", PREAMBLE + good,
       "\r20 Records Read**ERROR** Ran out of records in MAILAIDX.JOV - exiting...\n", 7},
      {"a minus sign", index_records(2),
       PREAMBLE + list_line(1, "A", "B", "C") + "-5    A          From: B   Subj: C\r\n",
       "**ERROR** Bad list line 6 in SUMMARYA.JOV - exiting...\n", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("MAILAIDX.JOV", c.index);
    dir.write("SUMMARYA.JOV", c.summary);
    auto before = dir.snapshot();
    RunResult run = run_jov_sort(dir.path());
    unsigned count = c.index.size() / 12;
    EXPECT_EQ(run.output, BANNER + count_line("MAILAIDX.JOV", count) + c.message);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(dir.snapshot(), before);
  }
}

TEST(Run, FilesLeftBehind) {
  std::string sorted = list_line(1, "GENERAL", "Sender", "Subject 1001") +
                       list_line(2, "GENERAL", "Sender", "Subject 1002") +
                       list_line(3, "GENERAL", "Sender", "Subject 1003");
  std::string blank_subjects =
      "1     GENERAL    From:                        Subj: \r\n"
      "2     GENERAL    From:                        Subj: \r\n"
      "3     GENERAL    From:                        Subj: \r\n";
  struct Case {
    const char* name;
    std::string index;
    std::string summary;
    std::string list;  // the new list
    int links[3];
  };
  const Case cases[] = {
      {"surplus list lines and a trailer",
       index_records(3),
       PREAMBLE + reversed_list(3) + list_line(9, "X", "Y", "surplus") + "Trailer\x1A\r\n",
       sorted,
       {0, 0, 0}},
      // "[" (91) orders before every letter, and capitals as small letters:
      // neither byte order nor capitals folded would give this order.
      {"a bracket before a small letter, a small letter before a capital",
       index_records(3),
       PREAMBLE + list_line(1, "GENERAL", "Sender", "Zebra") +
           list_line(2, "GENERAL", "Sender", "apple") +
           list_line(3, "GENERAL", "Sender", "[Linux] news"),
       list_line(3, "GENERAL", "Sender", "[Linux] news") +
           list_line(2, "GENERAL", "Sender", "apple") + list_line(1, "GENERAL", "Sender", "Zebra"),
       {0, 0, 0}},
      // Blank subjects are all the same subject, so they form one thread.
      {"a new list longer than the old one",
       index_records(3),
       PREAMBLE + "3     GENERAL\r\n  2   GENERAL\r\n1     GENERAL",
       blank_subjects,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("MAILAIDX.JOV", c.index);
    dir.write("SUMMARYA.JOV", c.summary);
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.status, 0);
    std::map<std::string, std::string> files = dir.snapshot();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files["SUMMARYA.JOV"], PREAMBLE + c.list);
    // The records come back in reverse order with their new links, every
    // other byte as it was.
    std::string index = files["MAILAIDX.JOV"];
    ASSERT_EQ(index.size(), 36u);
    std::string old = index_records(3);
    for (int i = 0; i < 3; i++) {
      std::string record = old.substr(static_cast<size_t>(2 - i) * 12, 12);
      record[6] = static_cast<char>(c.links[i]);
      record[7] = '\0';
      EXPECT_EQ(index.substr(static_cast<size_t>(i) * 12, 12), record) << i;
    }
  }
}

// Doors write preambles of their own: each is kept byte for byte, and the
// list is found on the line after the whole marker line.
TEST(Run, PreamblesOfOtherDoors) {
  const std::string long_marker =
      "Messages that you selected for download, sorted by conference and message number:\r\n";
  struct Case {
    const char* name;
    std::string preamble;
  };
  const Case cases[] = {
      {"a marker line of 81 characters, then a line that begins with digits",
       "Hub BBS\r\n" + long_marker + "3 messages in 1 conference\r\n"},
      {"the marker text at column 80 of a long line before the marker line",
       std::string(80, '=') + long_marker + long_marker + std::string(100, '-') + "\r\n"},
      // The new list has CR LF line ends behind it all the same.
      {"LF line ends", "Hub BBS\nMessages that you selected:\n--\n"},
  };
  std::string sorted;
  for (unsigned i = 1; i <= 3; i++)
    sorted += list_line(i, "GENERAL", "Sender", "Subject " + std::to_string(1000 + i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("MAILAIDX.JOV", index_records(3));
    dir.write("SUMMARYA.JOV", c.preamble + reversed_list(3));
    RunResult run = run_jov_sort(dir.path());
    EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", 3));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(dir.read("SUMMARYA.JOV"), c.preamble + sorted);
  }
}

TEST(Run, ThreadLinksAndModesKept) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index_records(4));
  dir.write("SUMMARYA.JOV", PREAMBLE + list_line(300, "GENERAL", "B", "Re: Linux") +
                                list_line(5, "GENERAL", "A", "Other") +
                                list_line(12, "GENERAL", "C", "RE: LINUX") +
                                list_line(9, "GENERAL", "D", "re: linux"));
  chmod((dir.path() + "/SUMMARYA.JOV").c_str(), 0640);
  chmod((dir.path() + "/MAILAIDX.JOV").c_str(), 0604);
  RunResult run = run_jov_sort(dir.path());
  EXPECT_EQ(run.status, 0);
  std::string index = dir.read("MAILAIDX.JOV");
  ASSERT_EQ(index.size(), 48u);
  // Other 5, then the thread 9, 12, 300.
  const int links[] = {0, 0, 9, 12};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(static_cast<unsigned char>(index[i * 12 + 6]), links[i] & 0xFF) << i;
    EXPECT_EQ(static_cast<unsigned char>(index[i * 12 + 7]), links[i] >> 8) << i;
  }
  struct stat st {};
  stat((dir.path() + "/SUMMARYA.JOV").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  stat((dir.path() + "/MAILAIDX.JOV").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(Run, ReadOnlyIndexIsNotReplaced) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index_records(2));
  dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(2));
  chmod((dir.path() + "/MAILAIDX.JOV").c_str(), 0444);
  auto before = dir.snapshot();
  RunResult run = run_jov_sort(dir.path());
  std::string head =
      BANNER + count_line("MAILAIDX.JOV", 2) +
      "\r2 Records Total\n\nSorting... Done!\n\nRewriting Summary and Index Files...";
  EXPECT_EQ(run.output,
            head + "**ERROR** Unable to rewrite MAILAIDX.JOV - Permission denied - exiting...\n");
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(dir.snapshot(), before);
}

TEST(Run, DirectoryWhereNoFileCanBeCreated) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index_records(2));
  dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(2));
  chmod((dir.path() + "/SUMMARYA.JOV").c_str(), 0666);
  chmod((dir.path() + "/MAILAIDX.JOV").c_str(), 0666);
  chmod(dir.path().c_str(), 0555);
  auto before = dir.snapshot();
  RunResult run = run_jov_sort(dir.path(), true);
  EXPECT_NE(run.output.find("**ERROR** Unable to rewrite SUMMARYA.JOV - Permission denied"),
            std::string::npos);
  EXPECT_EQ(run.status, 9);
  EXPECT_EQ(dir.snapshot(), before);
}

// -h, --help, -V and --version answer without touching the mailbag; any
// other argument that begins with "-" is refused before anything is touched,
// wherever it stands; every other argument, a lone "-" among them, is
// ignored.
TEST(Run, Options) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;  // "" for a run of the mailbag
    std::string errors;
    int status;
  };
  const std::string version = std::string("jov-sort ") + JOV_VERSION + "\n";
  // The limits the help text quotes, as the README and the man page give them.
  char usage[2048];
  snprintf(usage, sizeof usage, USAGE, 14169u, 10, 15000u);
  auto refused = [](const std::string& option) {
    return "jov-sort: unknown option " + option +
           "; the options are -h (--help) and -V (--version)\n";
  };
  const Case cases[] = {
      {{"-h"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"-V"}, version, "", 0},
      {{"--version"}, version, "", 0},
      {{"extra", "--version", "-h"}, version, "", 0},
      {{"extra", "-", "", "mail/packet"}, "", "", 0},
      {{"--dry-run"}, "", refused("--dry-run"), 64},
      {{"-n"}, "", refused("-n"), 64},
      {{"-hV"}, "", refused("-hV"), 64},
      {{"--helpme"}, "", refused("--helpme"), 64},
      {{"--"}, "", refused("--"), 64},
      {{"-h", "extra", "-x", "-y"}, "", refused("-x"), 64},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& argument : c.arguments) name += " '" + argument + "'";
    SCOPED_TRACE(name);
    TempDir dir;
    write_mailbag(dir, 3);
    auto before = dir.snapshot();
    RunOptions options;
    options.arguments = c.arguments;
    RunResult run = run_jov_sort(dir.path(), options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, c.errors);
    if (c.output.empty() && c.status == 0) {
      EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", 3));
      EXPECT_NE(dir.snapshot(), before);
    } else {
      EXPECT_EQ(run.output, c.output);
      EXPECT_EQ(dir.snapshot(), before);
    }
  }
}

// On a terminal the same texts, and a line end at the end of a run that
// left its line open; a message ends its line already.
TEST(Run, OnATerminal) {
  TempDir dir;
  write_mailbag(dir, 45);
  RunOptions options;
  options.terminal = true;
  RunResult run = run_jov_sort(dir.path(), options);
  EXPECT_EQ(run.output, success_output("MAILAIDX.JOV", 45) + "\n");
  EXPECT_EQ(run.status, 0);
  dir.clear();
  run = run_jov_sort(dir.path(), options);
  EXPECT_EQ(run.output, std::string(BANNER) + "No MAIL?IDX.JOV file found - exiting...\n");
  EXPECT_EQ(run.status, 1);
}

// On a terminal the texts are held and written a few at a time, but at
// once before the run may wait: before the lock everything said so far is
// out, before the first fsync everything but the final line end, and all of
// it before a signal held during the replacement ends the run.
TEST(Run, OnATerminalInFewWrites) {
  if (!can_trace()) GTEST_SKIP() << "strace cannot trace here";
  constexpr unsigned COUNT = (MAX_STORE_BYTES - 1) / SORT_RECORD_SIZE;  // the most a run takes
  struct Case {
    const char* inject;
    int status;
  } cases[] = {
      {"", 0},
      {"inject=fsync:signal=SIGTERM:when=1", 128 + SIGTERM},
  };
  std::map<std::string, std::string> sorted;  // what the run without a signal left
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    TempDir dir, logs;
    write_mailbag(dir, COUNT);
    std::map<std::string, std::string> before = dir.snapshot();
    RunOptions options;
    options.terminal = true;
    options.trace = logs.path() + "/trace";
    options.inject = c.inject;
    RunResult run = run_jov_sort(dir.path(), options);
    std::string expected = success_output("MAILAIDX.JOV", COUNT);
    EXPECT_EQ(run.output, expected + "\n");
    EXPECT_EQ(run.status, c.status);
    // The signal waits until both files are new (compared as a whole: the
    // files are too large to print).
    std::map<std::string, std::string> after = dir.snapshot();
    EXPECT_TRUE(after != before);
    if (sorted.empty()) sorted = after;
    EXPECT_TRUE(after == sorted);

    std::istringstream trace(logs.read("trace"));
    size_t writes = 0, written = 0, waits = 0;
    size_t before_lock = std::string::npos;
    std::vector<size_t> before_fsyncs;
    double first_write = 0, last_write = 0;  // seconds, as strace timed them
    for (std::string line; std::getline(trace, line);) {
      double at = std::stod(line);
      std::string call = line.substr(line.find(' ') + 1);
      if (call.starts_with("write(1,")) {
        if (writes++ == 0) first_write = at;
        last_write = at;
        written += std::stoul(call.substr(call.rfind('=') + 1));
      } else if (call.starts_with("flock(") && before_lock == std::string::npos) {
        before_lock = written;
        waits++;
      } else if (call.starts_with("fsync(")) {
        before_fsyncs.push_back(written);
        waits++;
      }
    }
    EXPECT_EQ(written, run.output.size());
    // The banner is shown before the run waits for the lock.
    EXPECT_EQ(before_lock, std::string(BANNER).size());
    // Each new file, the commit point and the directory at the end go to
    // disk after the list is written, with all its dots shown.
    ASSERT_EQ(before_fsyncs.size(), 4u);
    for (size_t i = 0; i < before_fsyncs.size(); i++)
      EXPECT_EQ(before_fsyncs[i], expected.size()) << i;
    // A write for each text would be 1424 writes. Besides the first write,
    // one before each wait and the last, the held texts go out 30 times a
    // second at most, over the time the run took as strace measured it
    // (one more for the rounding of its clock).
    auto timed = static_cast<size_t>((last_write - first_write) * 30);
    EXPECT_LE(writes, 1 + waits + 1 + timed + 1) << last_write - first_write << " s";
  }
}

// A directory that takes no new names, or gives none up, and a mailbag
// file that no new file can replace, are refused before anything is made.
TEST(Run, AppendOnlyOrImmutableIsRefused) {
  if (geteuid() != 0 || !have("chattr")) GTEST_SKIP() << "needs root and chattr";
  struct Case {
    const char* flag;
    const char* path;  // in the mailbag's directory
    const char* named;
  };
  const Case cases[] = {
      {"+a", ".", "SUMMARYA.JOV"},
      {"+i", "MAILAIDX.JOV", "MAILAIDX.JOV"},
      {"+a", "MAILAIDX.JOV", "MAILAIDX.JOV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.path);
    TempDir dir;
    write_mailbag(dir, 3);
    auto before = dir.snapshot();
    std::string path = "'" + dir.path() + "/" + c.path + "'";
    if (system(("chattr " + std::string(c.flag) + " " + path + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "no such flags on this file system";
    RunResult run = run_jov_sort(dir.path());
    system(("chattr -a -i " + path).c_str());
    EXPECT_EQ(run.status, 9);
    EXPECT_TRUE(run.output.ends_with(std::string("**ERROR** Unable to rewrite ") + c.named +
                                     " - Operation not permitted - exiting...\n"))
        << run.output;
    EXPECT_EQ(dir.snapshot(), before);
  }
}

}  // namespace
