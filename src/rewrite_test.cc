#include "rewrite.h"

#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"

namespace {

class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override { redirect_console(nullptr); }
  void TearDown() override { redirect_console(stdout); }
};

// A record as loading makes it: the number right-aligned, text fields
// blank-filled, unless a field is given at its full width.
SortRecord record(unsigned number, const std::string& lead, const std::string& from,
                  const std::string& subject, const std::string& index = "") {
  return make_record(lead, subject, number, from, index, 0xAA);
}

// The line as the design's printf format gives it, trimmed and ended.
std::string printf_line(const SortRecord& r) {
  char line[LINE_BUFFER_SIZE];
  unsigned number = static_cast<unsigned>(atoi(std::string(r.number, 5).c_str()));
  snprintf(line, sizeof line, "%-5u %-10.10s From: %-22.22s Subj: %-25.25s", number, r.lead, r.from,
           r.subject);
  std::string text = line;
  while (text.size() > 52 && text.back() == ' ') text.pop_back();
  return text + "\r\n";
}

TEST_F(Rewrite, FormatListLine) {
  struct Case {
    const char* name;
    SortRecord record;
    std::string line;
  };
  const std::string lead_from = "GENERAL    From: Jo Bloggs              Subj: ";
  const std::vector<Case> cases = {
      {"trailing blanks trimmed, inner blanks kept",
       record(1, "GENERAL", "Jo Bloggs", "two  words   "), "1     " + lead_from + "two  words"},
      {"a tab before trailing blanks stays", record(1, "GENERAL", "Jo Bloggs", "tab\t  "),
       "1     " + lead_from + "tab\t"},
      {"an empty subject gives 52 characters", record(1, "GENERAL", "Jo Bloggs", ""),
       "1     " + lead_from},
      {"a 25-character subject gives 77", record(1, "GENERAL", "Jo Bloggs", std::string(25, 's')),
       "1     " + lead_from + std::string(25, 's')},
      {"42 is written left-aligned", record(42, "GENERAL", "Jo Bloggs", "x"),
       "42    " + lead_from + "x"},
      {"65535 fills columns 0-4", record(65535, "GENERAL", "Jo Bloggs", "x"),
       "65535 " + lead_from + "x"},
      {"a from field beginning with digits changes nothing", record(7, "L", "12345 Main St", "x"),
       "7     L          From: 12345 Main St          Subj: x"},
      {"a NUL ends a field's text",
       record(7, std::string("AB\0CD", 5), "x", std::string("s\0t", 3)),
       "7     AB         From: x                      Subj: s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char line[LINE_BUFFER_SIZE];
    size_t size = format_list_line(c.record, line);
    EXPECT_EQ(std::string(line, size), c.line + "\r\n");
    EXPECT_EQ(std::string(line, size), printf_line(c.record));
  }
}

TEST_F(Rewrite, ThreadLinks) {
  struct Case {
    const char* name;
    std::vector<SortRecord> records;  // in sorted order
    std::vector<unsigned> links;
  };
  const std::string long_subject(25, 'L');
  const std::vector<Case> cases = {
      {"a thread behind another subject",
       {record(3, "A", "", "other"), record(5, "A", "", "t"), record(9, "A", "", "t"),
        record(12, "A", "", "t")},
       {0, 0, 5, 9}},
      {"the same subject across a change of lead",
       {record(900, "A", "", "same"), record(4, "B", "", "same")},
       {0, 900}},
      {"case of a-z does not count",
       {record(1, "A", "", "Hello"), record(2, "A", "", "hELLO")},
       {0, 1}},
      {"case of 128-255 does",
       {record(1, "A", "", "\xC9t\xE9"), record(2, "A", "", "\xE9t\xE9")},
       {0, 0}},
      {"equal in their first 25 characters",
       {record(1, "A", "", long_subject), record(2, "A", "", long_subject)},
       {0, 1}},
      {"a link above 255", {record(300, "A", "", "s"), record(301, "A", "", "s")}, {0, 300}},
      {"message 0 then the same subject",
       {record(0, "A", "", "s"), record(8, "A", "", "s")},
       {0, 0}},
      {"the same subject only when neighbours",
       {record(1, "A", "", "s"), record(2, "A", "", "t"), record(3, "A", "", "s")},
       {0, 0, 0}},
      {"the first record has none", {record(1, "A", "", std::string(25, '\0'))}, {0}},
      {"a NUL ends both subjects at the same place",
       {record(1, "A", "", std::string("s\0x", 3)), record(2, "A", "", std::string("s\0y", 3))},
       {0, 1}},
      {"a NUL against a blank",
       {record(1, "A", "", std::string("s\0", 2)), record(2, "A", "", "s ")},
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SortRecord> records = c.records;
    RecordStore store;
    for (SortRecord& r : records) store.table.push_back(&r);
    Buffer list, index;
    write_records(&store, &list, &index);
    ASSERT_EQ(index.size, records.size() * INDEX_RECORD_SIZE);
    for (size_t i = 0; i < records.size(); i++) {
      const unsigned char* written = index.data.get() + i * INDEX_RECORD_SIZE;
      EXPECT_EQ(written[6] | written[7] << 8, c.links[i]) << i;
      // The old bytes 6-7 were 0xAA: only they change.
      for (size_t b = 0; b < INDEX_RECORD_SIZE; b++) {
        if (b == 6 || b == 7) continue;
        EXPECT_EQ(written[b], 0xAA) << i << " " << b;
      }
    }
  }
}

TEST_F(Rewrite, LinkStoredLowByteFirst) {
  SortRecord records[] = {record(300, "A", "", "s"), record(1, "A", "", "s")};
  RecordStore store;
  store.table = {&records[0], &records[1]};
  Buffer list, index;
  write_records(&store, &list, &index);
  EXPECT_EQ(index.data[12 + 6], 44);
  EXPECT_EQ(index.data[12 + 7], 1);
  EXPECT_EQ(std::string(list.bytes().begin(), list.bytes().end()),
            "300   A          From:                        Subj: s\r\n"
            "1     A          From:                        Subj: s\r\n");
}

// The number is read from its field a word at a time: every value must come
// out as "%-5u" writes it, and carry over as the next record's link.
TEST_F(Rewrite, EveryNumberWrittenAndLinked) {
  for (unsigned n = 0; n <= 65535; n++) {
    SortRecord records[] = {record(n, "A", "", "s"), record(1, "A", "", "s")};
    RecordStore store;
    store.table = {&records[0], &records[1]};
    Buffer list, index;
    write_records(&store, &list, &index);
    char expected[8];
    snprintf(expected, sizeof expected, "%-5u ", n);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(list.data.get()), 6), expected);
    ASSERT_EQ(index.data[12 + 6] | index.data[12 + 7] << 8, static_cast<int>(n));
  }
}

}  // namespace

// The list is written a block at a time: whatever the room of each block,
// lines are never split or lost, and links carry across blocks.
TEST_F(Rewrite, BlocksOfEverySizeGiveTheSameList) {
  std::vector<SortRecord> records;
  for (unsigned i = 0; i < 60; i++)
    records.push_back(record(i, "A", "", i % 3 == 2 ? "other" : std::string(i % 26 + 1, 'x')));
  auto store_of = [&records](std::vector<SortRecord>* copy) {
    *copy = records;
    RecordStore store;
    for (SortRecord& r : *copy) store.table.push_back(&r);
    return store;
  };
  std::vector<SortRecord> whole_records;
  RecordStore whole_store = store_of(&whole_records);
  Buffer whole, whole_index;
  write_records(&whole_store, &whole, &whole_index);
  for (size_t room : {LINE_BUFFER_SIZE - 2, LINE_BUFFER_SIZE, size_t{157}, size_t{158},
                      size_t{1000}, size_t{65536}}) {
    SCOPED_TRACE(room);
    std::vector<SortRecord> copy;
    RecordStore store = store_of(&copy);
    Buffer index;
    ListWriter writer(&store, &index);
    std::string list;
    std::vector<unsigned char> block(room);
    while (size_t made = writer.fill(block.data(), room)) {
      ASSERT_LE(made, room);
      ASSERT_TRUE(made == 0 || block[made - 1] == '\n');
      list.append(reinterpret_cast<const char*>(block.data()), made);
    }
    EXPECT_EQ(list, std::string(whole.bytes().begin(), whole.bytes().end()));
    EXPECT_EQ(memcmp(index.data.get(), whole_index.data.get(), whole_index.size), 0);
  }
}
