/*
 * Checks the rewriting pass at three levels: single list lines against literal text and against
 * printf, thread links byte by byte in the new index, and whole lists pieced together from blocks
 * of several sizes. Each test loads records into a store, then formats one entry or runs the
 * writer over it, by write_records or by calling fill until it gives nothing. The pass writes the
 * new index over the store's entries, so each run loads a store of its own.
 */
#include "rewrite.h"

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"
#include "in_memory.h"

namespace {

// The line as the design's printf format gives it, trimmed and ended.
std::string printf_line(const SortRecord& r) {
  // The fields need no terminating NUL: the number goes through a string of exactly 5 characters,
  // and the precisions 10, 22 and 25 stop printf at each field's width. A NUL inside a field ends
  // its text early and blanks fill the rest, which is the result format_line reaches by blanking.
  char line[LINE_BUFFER_SIZE];
  unsigned number = static_cast<unsigned>(atoi(std::string(r.number, 5).c_str()));
  snprintf(line, sizeof line, "%-5u %-10.10s From: %-22.22s Subj: %-25.25s", number, r.lead, r.from,
           r.subject);
  // The columns before the subject take 5 + 1 + 10 + 7 + 22 + 7 = 52 characters. Trimming stops
  // there, so an empty subject keeps the blank after "Subj:".
  std::string text = line;
  while (text.size() > 52 && text.back() == ' ') text.pop_back();
  return text + "\r\n";
}

TEST(Rewrite, FormatListLine) {
  struct Case {
    const char* name;
    SortRecord record;
    std::string line;
  };
  // Columns 6 to 51 of a line: with the six characters of number and blank before it, whatever a
  // case adds after it is subject alone.
  const std::string lead_from = "GENERAL    From: Jo Bloggs              Subj: ";
  const std::vector<Case> cases = {
      {"trailing blanks trimmed, inner blanks kept",
       make_record("GENERAL", "two  words   ", 1, "Jo Bloggs"),
       "1     " + lead_from + "two  words"},
      {"a tab before trailing blanks stays", make_record("GENERAL", "tab\t  ", 1, "Jo Bloggs"),
       "1     " + lead_from + "tab\t"},
      {"an empty subject gives 52 characters", make_record("GENERAL", "", 1, "Jo Bloggs"),
       "1     " + lead_from},
      {"a 25-character subject gives 77",
       make_record("GENERAL", std::string(25, 's'), 1, "Jo Bloggs"),
       "1     " + lead_from + std::string(25, 's')},
      {"42 is written left-aligned", make_record("GENERAL", "x", 42, "Jo Bloggs"),
       "42    " + lead_from + "x"},
      {"65535 fills columns 0-4", make_record("GENERAL", "x", 65535, "Jo Bloggs"),
       "65535 " + lead_from + "x"},
      {"a from field beginning with digits changes nothing",
       make_record("L", "x", 7, "12345 Main St"),
       "7     L          From: 12345 Main St          Subj: x"},
      {"a blank in the subject's last column goes",
       make_record("GENERAL", std::string(24, 's') + " ", 1, "Jo Bloggs"),
       "1     " + lead_from + std::string(24, 's')},
      {"a subject of one character in its last column",
       make_record("GENERAL", std::string(24, ' ') + "z", 1, "Jo Bloggs"),
       "1     " + lead_from + std::string(24, ' ') + "z"},
      {"a subject that begins with a blank keeps it", make_record("GENERAL", " x", 1, "Jo Bloggs"),
       "1     " + lead_from + " x"},
      {"full lead and from fields, each to its last column",
       make_record("ABCDEFGHIJ", "x", 12345, "ABCDEFGHIJKLMNOPQRSTUV"),
       "12345 ABCDEFGHIJ From: ABCDEFGHIJKLMNOPQRSTUV Subj: x"},
      {"a NUL in the from field's last column alone",
       make_record("GENERAL", "x", 1, std::string("ABCDEFGHIJKLMNOPQRSTU\0", 22)),
       "1     GENERAL    From: ABCDEFGHIJKLMNOPQRSTU  Subj: x"},
      {"a NUL ends a field's text",
       make_record(std::string("AB\0CD", 5), std::string("s\0t", 3), 7, "x"),
       "7     AB         From: x                      Subj: s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedRecords loaded({c.record});
    char line[LINE_BUFFER_SIZE];
    size_t size = format_list_line(*loaded.store(), loaded.store()->entries[0], line);
    EXPECT_EQ(std::string(line, size), c.line + "\r\n");
    // The printf form also checks the case's literal: a slip in the expected text makes one of the
    // two comparisons fail.
    EXPECT_EQ(std::string(line, size), printf_line(c.record));
  }
}

// A record links only to its direct neighbour: numbers 3, 5, 9, 12 with subjects other, t, t, t
// give links 0, 0, 5, 9. Zero also means no link, so a record behind message 0 looks the same as
// one behind another subject.
TEST(Rewrite, ThreadLinks) {
  struct Case {
    const char* name;
    std::vector<SortRecord> records;  // in sorted order
    std::vector<unsigned> links;
  };
  const std::string long_subject(25, 'L');
  const std::vector<Case> cases = {
      {"a thread behind another subject",
       {make_record("A", "other", 3, ""), make_record("A", "t", 5, ""),
        make_record("A", "t", 9, ""), make_record("A", "t", 12, "")},
       {0, 0, 5, 9}},
      {"the same subject across a change of lead",
       {make_record("A", "same", 900, ""), make_record("B", "same", 4, "")},
       {0, 900}},
      {"case of a-z does not count",
       {make_record("A", "Hello", 1, ""), make_record("A", "hELLO", 2, "")},
       {0, 1}},
      {"case of 128-255 does",
       {make_record("A", "\xC9t\xE9", 1, ""), make_record("A", "\xE9t\xE9", 2, "")},
       {0, 0}},
      {"equal in their first 25 characters",
       {make_record("A", long_subject, 1, ""), make_record("A", long_subject, 2, "")},
       {0, 1}},
      {"a link above 255",
       {make_record("A", "s", 300, ""), make_record("A", "s", 301, "")},
       {0, 300}},
      {"message 0 then the same subject",
       {make_record("A", "s", 0, ""), make_record("A", "s", 8, "")},
       {0, 0}},
      {"the same subject only when neighbours",
       {make_record("A", "s", 1, ""), make_record("A", "t", 2, ""), make_record("A", "s", 3, "")},
       {0, 0, 0}},
      {"the first record has none", {make_record("A", std::string(25, '\0'), 1, "")}, {0}},
      {"a NUL ends both subjects at the same place",
       {make_record("A", std::string("s\0x", 3), 1, ""),
        make_record("A", std::string("s\0y", 3), 2, "")},
       {0, 1}},
      {"a NUL against a blank",
       {make_record("A", std::string("s\0", 2), 1, ""), make_record("A", "s ", 2, "")},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadedRecords loaded(c.records);
    Buffer list, index;
    write_records(loaded.store(), &list, &index);
    ASSERT_EQ(index.size, c.records.size() * INDEX_RECORD_SIZE);
    for (size_t i = 0; i < c.records.size(); i++) {
      const unsigned char* written = index.data.get() + i * INDEX_RECORD_SIZE;
      // Low byte first: 300 is 44, 1.
      EXPECT_EQ(written[6], c.links[i] & 0xFF) << i;
      EXPECT_EQ(written[7], c.links[i] >> 8) << i;
      // Only bytes 6-7 change: the others are as make_record() filled them.
      for (size_t b = 0; b < INDEX_RECORD_SIZE; b++) {
        if (b == 6 || b == 7) continue;
        EXPECT_EQ(written[b], INDEX_FILL) << i << " " << b;
      }
    }
  }
}

// The number is read from its field a character at a time: every value must
// come out as "%-5u" writes it, and carry over as the next record's link.
TEST(Rewrite, EveryNumberWrittenAndLinked) {
  // The second record has the same subject, so n shows twice in the output: as the first line's
  // number and as the second record's link.
  for (unsigned n = 0; n <= 65535; n++) {
    LoadedRecords loaded({make_record("A", "s", n, ""), make_record("A", "s", 1, "")});
    Buffer list, index;
    write_records(loaded.store(), &list, &index);
    char expected[8];
    snprintf(expected, sizeof expected, "%-5u ", n);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(list.data.get()), 6), expected);
    // With index records of 12 bytes, these are bytes 6 and 7 of the second one. The shift binds
    // tighter than the or: 300 comes back as 44 | (1 << 8).
    ASSERT_EQ(index.data[12 + 6] | index.data[12 + 7] << 8, static_cast<int>(n));
  }
}

// The list is written a block at a time: whatever the room of each block,
// lines are never split or lost, and links carry across blocks.
TEST(Rewrite, BlocksOfEverySizeGiveTheSameList) {
  std::vector<SortRecord> records;
  // Subjects of 1 to 26 characters vary the line lengths, so that blocks fill up at different
  // points in the list.
  for (unsigned i = 0; i < 60; i++)
    records.push_back(make_record("A", i % 3 == 2 ? "other" : std::string(i % 26 + 1, 'x'), i));
  LoadedRecords loaded(records);
  Buffer whole, whole_index;
  write_records(loaded.store(), &whole, &whole_index);
  // The smallest room is one longest line: with less, fill would return 0 at once and the loop
  // below would take that for the end. A 25-character subject gives 77 characters and CR LF, 79
  // bytes, so 158 holds exactly two such lines and 157 falls one byte short.
  for (size_t room : {LINE_BUFFER_SIZE - 2, LINE_BUFFER_SIZE, size_t{157}, size_t{158},
                      size_t{1000}, size_t{65536}}) {
    SCOPED_TRACE(room);
    LoadedRecords again(records);
    ListWriter writer(again.store());
    std::string list;
    std::vector<unsigned char> block(room);
    while (size_t made = writer.fill(block.data(), room)) {
      ASSERT_LE(made, room);
      ASSERT_TRUE(made == 0 || block[made - 1] == '\n');
      list.append(reinterpret_cast<const char*>(block.data()), made);
    }
    EXPECT_EQ(list, std::string(whole.bytes().begin(), whole.bytes().end()));
    // These bytes still lie in the memory of |again|'s entries, so the store must outlive the
    // view; they are whole now that the last line is given.
    Bytes index = writer.new_index();
    ASSERT_EQ(index.size(), whole_index.size);
    EXPECT_EQ(memcmp(index.data(), whole_index.data.get(), whole_index.size), 0);
  }
}

}  // namespace
