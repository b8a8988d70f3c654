/*
 * Checks the record store from the comparison outward: compare_records is pinned first by
 * hand-written pairs, then used as the yardstick for sort_records. The loading tests go through
 * the whole path, from allocate_record_store through load_records to record_of, which rebuilds a
 * record from the list and index bytes. Entries point into those bytes, so each test keeps its
 * strings alive and unchanged until its last look at the store. The sort tests feed awkward input
 * orders and keys, then check both the order and that no record was lost or doubled.
 */
#include "record_store.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"
#include "in_memory.h"

namespace {

// Takes a size because the fields of a SortRecord have no terminator and may hold a NUL, which
// would cut a string built from the pointer alone.
std::string field(const char* data, size_t size) {
  return std::string(data, size);
}

// Brings a result down to -1, 0 or 1, since compare_records promises only its sign: 5 gives 1 - 0,
// and -3 gives 0 - 1.
int sign(int value) {
  return (value > 0) - (value < 0);
}

// The sorted entries hold each of the loaded records once, in
// compare_records' order.
void expect_in_order_each_once(const LoadedRecords& loaded) {
  // The store is only read here; the cast is there because store() is called through a const
  // reference.
  const RecordStore& store = *const_cast<LoadedRecords&>(loaded).store();
  // Neighbours are enough, as the order is transitive. A failed ASSERT leaves this helper only, so
  // the calling test goes on to its next shape.
  for (size_t i = 1; i < loaded.size(); i++)
    ASSERT_LE(compare_records(loaded.at(i - 1), loaded.at(i)), 0) << i;
  // With as many entries as records, each number in range and none seen twice, no record can be
  // missing. The range is asserted first because the number is then used as an index into seen.
  std::vector<bool> seen(loaded.size());
  for (size_t i = 0; i < loaded.size(); i++) {
    ASSERT_LT(store.entries[i].record, loaded.size());
    ASSERT_FALSE(seen[store.entries[i].record]) << i;
    seen[store.entries[i].record] = true;
  }
}

TEST(CompareRecords, Order) {
  struct Case {
    const char* name;
    SortRecord first;
    SortRecord second;
    int order;  // -1: first before second, 0: equal
  };
  // Built with a length, since a string made from "\0" alone would end at the NUL and be empty.
  const std::string nul("\0", 1);
  // Several cases turn on byte values. Short subjects are filled with blanks, so "Hello" meets a
  // tab (9) with a blank (32) and comes after it. An underscore (95) precedes A only because A
  // counts as a (97); unfolded, A would be 65 and come first. 0xC9 before 0xE9 needs bytes
  // compared as unsigned and left unfolded.
  const std::vector<Case> cases = {
      {"lead decides before subject", make_record("aaa", "zebra", 1),
       make_record("bbb", "apple", 1), -1},
      {"apple before Banana", make_record("L", "apple", 1), make_record("L", "Banana", 1), -1},
      {"Banana before cherry", make_record("L", "Banana", 1), make_record("L", "cherry", 1), -1},
      {"ZZZ after aaa", make_record("ZZZ", "s", 1), make_record("aaa", "s", 1), 1},
      {"a blank before a digit", make_record("L", " x", 1), make_record("L", "0x", 1), -1},
      {"a digit before a letter", make_record("L", "9x", 1), make_record("L", "ax", 1), -1},
      {"an underscore before A", make_record("L", "_x", 1), make_record("L", "Ax", 1), -1},
      {"a prefix before the longer subject", make_record("L", "Hello", 1),
       make_record("L", "Hello world", 1), -1},
      {"but after one that goes on with a tab", make_record("L", "Hello", 1),
       make_record("L", "Hello\t", 1), 1},
      {"letters 128-255 not folded", make_record("L", "\xC9t\xE9", 1),
       make_record("L", "\xE9t\xE9", 1), -1},
      {"case folds only A-Z", make_record("L", "HELLO", 1), make_record("L", "hello", 1), 0},
      {"9 before 10", make_record("L", "s", 9), make_record("L", "s", 10), -1},
      {"99 before 100", make_record("L", "s", 100), make_record("L", "s", 99), 1},
      {"then by from", make_record("L", "s", 7, "alice"), make_record("L", "s", 7, "Bob"), -1},
      {"then by index bytes", make_record("L", "s", 7, "x", "\x01\x02"),
       make_record("L", "s", 7, "x", "\x01\x03"), -1},
      {"equal from where both hold 0", make_record("L", "s", 7, "x", nul + "\x01"),
       make_record("L", "s", 7, "x", nul + "\x02"), 0},
      {"identical records", make_record("L", "s", 7, "x", "abcdefghijkl"),
       make_record("L", "s", 7, "x", "abcdefghijkl"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(compare_records(c.first, c.second)), c.order);
    // The swapped call must give the opposite sign; a comparison that disagrees with itself this
    // way would break a sort built on it.
    EXPECT_EQ(sign(compare_records(c.second, c.first)), -c.order);
  }
}

TEST(CompareRecords, NeverReadsBeyondTheRecord) {
  // Two records with no byte 0 that agree in all 74 bytes, followed by
  // bytes that differ.
  unsigned char pair[2][SORT_RECORD_SIZE + 1];
  // Filling everything with x leaves no NUL at which the comparison could stop early, so it has to
  // run to the record's end.
  memset(pair, 'x', sizeof pair);
  pair[0][SORT_RECORD_SIZE] = 'a';
  pair[1][SORT_RECORD_SIZE] = 'b';
  // SortRecord consists of char arrays and needs no alignment, so it can be laid over either row
  // although a row is 75 bytes long.
  EXPECT_EQ(compare_records(*reinterpret_cast<SortRecord*>(pair[0]),
                            *reinterpret_cast<SortRecord*>(pair[1])),
            0);
}

TEST(LoadRecords, Fields) {
  struct Case {
    const char* name;
    std::string line;
    std::string number, lead, from, subject;
  };
  // Follows a number column of five characters, which puts the lead at column 6, the from field at
  // 23 and the subject at 52. The six-digit case drops the first blank of it so that the later
  // columns stay in place.
  const std::string cols = " LEAD______ From: FROM__________________ Subj: ";
  // Only one CR before the LF belongs to the line end, so "ends in r\r\r\n" keeps its first CR. A
  // 26th subject character is accepted in the line but left out of the record.
  const std::vector<Case> cases = {
      {"left-aligned number", "42   " + cols + "Hello\r\n", "   42", "LEAD______",
       "FROM__________________", "Hello" + std::string(20, ' ')},
      {"right-aligned number", "   42" + cols + "Hello\r\n", "   42", "LEAD______",
       "FROM__________________", "Hello" + std::string(20, ' ')},
      {"leading zeros", "00042" + cols + "x\r\n", "   42", "LEAD______", "FROM__________________",
       "x" + std::string(24, ' ')},
      {"plus sign", "+42  " + cols + "x\r\n", "   42", "LEAD______", "FROM__________________",
       "x" + std::string(24, ' ')},
      {"65535", "65535" + cols + "x\r\n", "65535", "LEAD______", "FROM__________________",
       "x" + std::string(24, ' ')},
      {"0 alone", "0    " + cols + "x\r\n", "    0", "LEAD______", "FROM__________________",
       "x" + std::string(24, ' ')},
      {"six digits, the first a 0", "012345" + cols.substr(1) + "x\r\n", "12345", "LEAD______",
       "FROM__________________", "x" + std::string(24, ' ')},
      {"25-character subject", "7    " + cols + std::string(25, 's') + "\r\n", "    7",
       "LEAD______", "FROM__________________", std::string(25, 's')},
      {"26-character subject", "7    " + cols + std::string(25, 's') + "t\r\n", "    7",
       "LEAD______", "FROM__________________", std::string(25, 's')},
      {"empty subject", "7    " + cols + "\r\n", "    7", "LEAD______", "FROM__________________",
       std::string(25, ' ')},
      {"LF alone loses nothing", "7    " + cols + "ends in r\r\r\n", "    7", "LEAD______",
       "FROM__________________", "ends in r\r" + std::string(15, ' ')},
      {"a short line", "7     AB\n", "    7", "AB        ", std::string(22, ' '),
       std::string(25, ' ')},
      {"a line that ends inside the from column", "7     LEAD______ From: Jo\r\n", "    7",
       "LEAD______", "Jo" + std::string(20, ' '), std::string(25, ' ')},
      {"a line that ends just before the subject", "7    " + cols.substr(0, 46) + "\r\n", "    7",
       "LEAD______", "FROM__________________", std::string(25, ' ')},
      {"a NUL is carried", "7    " + cols + std::string("a\0b", 3) + "\r\n", "    7", "LEAD______",
       "FROM__________________", std::string("a\0b", 3) + std::string(22, ' ')},
      {"a last line without line end", "7    " + cols + "last", "    7", "LEAD______",
       "FROM__________________", "last" + std::string(21, ' ')},
  };
  // A line is followed by another whose bytes must not be taken for its own.
  const std::string next = "9     " + std::string(72, 'N') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStore store;
    ASSERT_TRUE(allocate_record_store(1, &store));
    // A line without an LF must stay last in the list; anything appended would become part of it.
    std::string list = c.line.back() == '\n' ? c.line + next : c.line;
    std::string index = "abcdefghijkl";
    LoadResult result = load_records(bytes(list), 1, bytes(index), 1, &store);
    ASSERT_EQ(result.outcome, LoadResult::LOADED);
    // The size counts the line end too, but nothing of the following line, as only one message was
    // asked for.
    EXPECT_EQ(result.list_size, c.line.size());
    const SortRecord r = record_of(store, store.entries[0]);
    EXPECT_EQ(field(r.number, 5), c.number);
    EXPECT_EQ(field(r.lead, 10), c.lead);
    EXPECT_EQ(field(r.from, 22), c.from);
    EXPECT_EQ(field(r.subject, 25), c.subject);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.index), 12), index);
  }
}

TEST(LoadRecords, Failures) {
  const std::string good = "1     LEAD       From: FROM                   Subj: x\r\n";
  struct Case {
    const char* name;
    std::string list;
    size_t index_records;
    LoadResult::Outcome outcome;
    uint32_t line;
  };
  // The subject starts at column 52, so good's x plus 25 more characters makes 78, the longest
  // line taken, and 26 more makes 79. The lines with bad numbers stay well below that length, so
  // it is the number that gets them refused. Where both inputs run out at message 2, the list is
  // named because its line is read before the index record.
  const std::vector<Case> cases = {
      {"78 characters are read whole", good.substr(0, 53) + std::string(25, 'y') + "\r\n" + good, 2,
       LoadResult::LOADED, 0},
      {"79 characters are too many", good + good.substr(0, 53) + std::string(26, 'y') + "\r\n", 2,
       LoadResult::BAD_LINE, 2},
      {"80 characters without a line end", std::string(80, '1'), 1, LoadResult::BAD_LINE, 1},
      {"above 65535", "65536" + good.substr(1), 1, LoadResult::BAD_LINE, 1},
      {"99999", "99999" + good.substr(1), 1, LoadResult::BAD_LINE, 1},
      {"six digits", "100000" + good.substr(2), 1, LoadResult::BAD_LINE, 1},
      {"no digits", "     " + good.substr(5), 1, LoadResult::BAD_LINE, 1},
      {"an empty line", "\r\n", 1, LoadResult::BAD_LINE, 1},
      {"a minus sign", "-5" + good.substr(1), 1, LoadResult::BAD_LINE, 1},
      {"out of lines", good, 2, LoadResult::OUT_OF_LINES, 2},
      {"out of records", good + good, 1, LoadResult::OUT_OF_RECORDS, 2},
      {"both run out: the summary file is named", good, 1, LoadResult::OUT_OF_LINES, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordStore store;
    ASSERT_TRUE(allocate_record_store(2, &store));
    std::string index(c.index_records * 12, 'i');
    LoadResult result = load_records(bytes(c.list), 1, bytes(index), 2, &store);
    EXPECT_EQ(result.outcome, c.outcome);
    if (c.outcome != LoadResult::LOADED) {
      EXPECT_EQ(result.line, c.line);
    }
  }
}

// Every number, in each of the forms a list may hold it, loads as "%5u"
// writes it.
TEST(LoadRecords, EveryNumberInEveryForm) {
  // One store serves all the loads; each load fills entry 0 anew.
  RecordStore store;
  ASSERT_TRUE(allocate_record_store(1, &store));
  const std::string rest = " LEAD______ From: FROM__________________ Subj: x\r\n";
  const std::string index = "abcdefghijkl";
  for (unsigned n = 0; n <= 65535; n++) {
    char expected[8];
    snprintf(expected, sizeof expected, "%5u", n);
    // For 42 the forms give "42   ", "   42" and "00042", all five characters wide, so the columns
    // after the number do not move.
    for (const char* form : {"%-5u", "%5u", "%05u"}) {
      char column[8];
      snprintf(column, sizeof column, form, n);
      // The entry points into this string, so the record has to be read back before the loop body
      // ends.
      std::string line = column + rest;
      ASSERT_EQ(load_records(bytes(line), 1, bytes(index), 1, &store).outcome, LoadResult::LOADED)
          << form << " " << n;
      ASSERT_EQ(field(record_of(store, store.entries[0]).number, 5), expected) << form << " " << n;
    }
  }
}

TEST(AllocateRecordStore, Limits) {
  struct Case {
    uint64_t count;
    bool made;
  };
  // Both edges of the accepted range are pinned: 0 is refused and 1 accepted, 14169 accepted and
  // 14170 refused.
  const Case cases[] = {{0, false}, {1, true}, {14169, true}, {14170, false}, {15000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    RecordStore store;
    EXPECT_EQ(allocate_record_store(c.count, &store), c.made);
    // A refused count must leave the store without entries.
    EXPECT_EQ(store.entries != nullptr, c.made);
  }
}

TEST(SortRecords, OrdersEntriesNotBytes) {
  LoadedRecords loaded({make_record("b", "x", 1), make_record("a", "y", 2),
                        make_record("A", "x", 3), make_record("b", "X", 0)});
  std::string list = loaded.list();
  sort_records(loaded.store());
  // Records 1 and 2 share lead a once case is folded, and subject x puts 2 before 1. Records 0 and
  // 3 tie on lead and subject, so number 0 puts 3 before 0.
  const uint16_t expected[] = {2, 1, 3, 0};
  for (int i = 0; i < 4; i++) EXPECT_EQ(loaded.store()->entries[i].record, expected[i]) << i;
  EXPECT_EQ(loaded.list(), list);
}

// A key is taken from the line's columns where they stand: a short line's
// missing columns sort as blanks, whatever the next line holds, and the
// number as "%5u" writes it, however the line wrote it.
TEST(SortRecords, ShortLinesSortAsBlankFilled) {
  // A fixed seed gives the same lines on every run, so a failure can be repeated.
  std::mt19937 random(3);
  std::string list, index;
  const unsigned count = 3000;
  for (unsigned i = 0; i < count; i++) {
    // Each form is six characters wide for numbers below 3000: the plus sign takes one column and
    // leaves four for the digits.
    const char* forms[] = {"%-5u ", "%5u ", "%05u ", "+%-4u "};
    char number[16];
    snprintf(number, sizeof number, forms[random() % 4], static_cast<unsigned>(random() % 3000));
    // Few distinct characters, so that keys tie deep and are cut at every
    // column.
    std::string line = number;
    for (size_t col = line.size(); col < 79; col++) line += "aAb \t"[random() % 5];
    // Cuts the line to between 6 and 78 characters, from one that ends right before the lead to
    // the longest that load_records takes.
    line.resize(6 + random() % 73);
    list += line + (random() % 2 ? "\r\n" : "\n");
    index += std::string(12, static_cast<char>('a' + random() % 2));
  }
  RecordStore store;
  ASSERT_TRUE(allocate_record_store(count, &store));
  // Loaded only once both strings are complete, because appending could move their bytes away from
  // under the store.
  ASSERT_EQ(load_records(bytes(list), 1, bytes(index), count, &store).outcome, LoadResult::LOADED);
  sort_records(&store);
  for (size_t i = 1; i < count; i++)
    ASSERT_LE(
        compare_records(record_of(store, store.entries[i - 1]), record_of(store, store.entries[i])),
        0)
        << i;
}

// The sort compares prepared keys rather than the records: whatever the
// shape of the input, it must put them in the order of compare_records,
// NULs, case and ties included, each record once. Sizes go below, at and
// above the one where a part is handed over to std::sort (16 keys).
TEST(SortRecords, ShapesInOrderEachOnce) {
  using Make = SortRecord (*)(unsigned i, unsigned size, std::mt19937& random);
  // make gets the record's position and the total, so that a shape can depend on both. It is a
  // plain function pointer, so the lambdas below capture nothing.
  struct Shape {
    const char* name;
    std::vector<unsigned> sizes;
    Make make;
  };
  const std::vector<unsigned> sizes = {2, 15, 16, 17, 100, 1000};
  const Shape shapes[] = {
      // Few distinct bytes, mostly at the front, so that many records tie far.
      {"random bytes that tie far",
       {3000},
       [](unsigned, unsigned, std::mt19937& random) {
         const unsigned char alphabet[] = {'a',  'A', 'b',  'B',  ' ', '\0',
                                           '\t', '_', 0xC9, 0xE9, '1'};
         SortRecord r = make_record("", "", static_cast<unsigned>(random() % 3), "");
         auto* bytes = reinterpret_cast<unsigned char*>(&r);
         // From this byte on the record is all a; before it, about one byte in four is drawn from
         // the alphabet. A value of 0 leaves only the number to tell such records apart.
         size_t varied = random() % SORT_RECORD_SIZE;
         for (size_t b = 0; b < SORT_RECORD_SIZE; b++) {
           // Skips bytes 35 to 39, so that the number column keeps the digits make_record wrote.
           if (b >= offsetof(SortRecord, number) && b < offsetof(SortRecord, from)) continue;
           bytes[b] = b < varied && random() % 4 == 0 ? alphabet[random() % sizeof alphabet] : 'a';
         }
         return r;
       }},
      {"keys equal but for their last bytes",
       {15, 16, 17},
       [](unsigned i, unsigned size, std::mt19937&) {
         // 7 shares no factor with 15, 16 or 17, so the letters are all different but out of
         // order: size 15 starts a, h, o, g.
         return make_record("L", "s", 7, "x",
                            std::string(1, static_cast<char>('a' + (i * 7) % size)));
       }},
      {"threads of every size, case variants of a subject, repeated numbers",
       {2000},
       [](unsigned, unsigned, std::mt19937& random) {
         const char* subjects[] = {"Re: modem", "RE: MODEM", "re: Modem speed", "modem", "Modem"};
         const char* leads[] = {"LINUX", "linux", "C_ECHO"};
         // Drawn into variables one by one, since the order in which function arguments are
         // evaluated is not fixed and the records could differ between compilers.
         const char* lead = leads[random() % 3];
         const char* subject = subjects[random() % 5];
         unsigned number = random() % 700;
         return make_record(lead, subject, number,
                            std::string(1, static_cast<char>('a' + random() % 3)));
       }},
      // Shapes that make a partition go wrong at its ends.
      {"sorted", sizes,
       [](unsigned i, unsigned, std::mt19937&) {
         return make_record("L", "s", i, "x", std::to_string(i));
       }},
      {"reversed", sizes,
       [](unsigned i, unsigned size, std::mt19937&) {
         return make_record("L", "s", size - i, "x", std::to_string(i));
       }},
      {"organ pipe", sizes,
       [](unsigned i, unsigned size, std::mt19937&) {
         // Size 16 gives the numbers 0, 1 up to 8 and back down to 1, so positions 1 and 15 tie
         // and the index text has to separate them.
         return make_record("L", "s", std::min(i, size - i), "x", std::to_string(i));
       }},
      {"one low at the end", sizes,
       [](unsigned i, unsigned size, std::mt19937&) {
         return make_record("L", "s", i + 1 == size ? 1u : 9u, "x", std::to_string(i));
       }},
      {"one high at the start", sizes,
       [](unsigned i, unsigned, std::mt19937&) {
         return make_record("L", "s", i == 0 ? 99u : 9u, "x", std::to_string(i));
       }},
      {"by turns", sizes,
       [](unsigned i, unsigned, std::mt19937&) {
         return make_record("L", "s", i % 2, "x", std::to_string(i));
       }},
  };
  for (const Shape& shape : shapes) {
    for (unsigned size : shape.sizes) {
      SCOPED_TRACE(std::string(shape.name) + " of " + std::to_string(size));
      // Seeded afresh for each size, so that a case yields the same records whatever ran before
      // it.
      std::mt19937 random(7);
      std::vector<SortRecord> records;
      for (unsigned i = 0; i < size; i++) records.push_back(shape.make(i, size, random));
      LoadedRecords loaded(records);
      ASSERT_EQ(loaded.size(), size);
      sort_records(loaded.store());
      expect_in_order_each_once(loaded);
    }
  }
}

// The store at its largest: each shape that tries to defeat the sort, at
// every depth of the key, comes out in order, each record once.
TEST(SortRecords, HostileShapesOfAFullStore) {
  // A constant known at compile time, which lets the lambdas below use it without a capture and
  // still convert to function pointers.
  const uint32_t count = MAX_STORE_RECORDS;
  struct Shape {
    const char* name;
    SortRecord (*record)(uint32_t i);
  };
  const Shape shapes[] = {
      {"sorted", [](uint32_t i) { return make_record("L", "s", i % 65536, "x"); }},
      {"reversed", [](uint32_t i) { return make_record("L", "s", count - i, "x"); }},
      {"all alike but the index",
       [](uint32_t i) { return make_record("L", "s", 42, "x", std::to_string(count - i)); }},
      {"case of the subject only",
       [](uint32_t i) {
         // The low seven bits of i choose the capitals: 5 gives "SuBject". All the spellings fold
         // to one key, so every record compares equal and the check for lost or doubled records
         // carries this shape.
         std::string subject = "subject";
         for (size_t b = 0; b < subject.size(); b++)
           if ((i >> b) & 1) subject[b] = static_cast<char>(subject[b] - 32);
         return make_record("L", subject, 7, "x");
       }},
      {"the from field only",
       [](uint32_t i) {
         // 7919 is prime and does not divide count, so each i yields a different value, in
         // scattered order. The product stays far below the limit of 32 bits.
         return make_record("L", "s", 7, "from " + std::to_string(i * 7919 % count));
       }},
      {"the lead's last column only",
       [](uint32_t i) {
         // The nine fixed characters push the letter into the lead's tenth column. Position 27
         // gives b with number 1, so the leads arrive in cycles of 26 while the number rises once
         // a cycle.
         return make_record("AREA_____" + std::string(1, static_cast<char>('a' + i % 26)), "s",
                            i / 26, "x");
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<SortRecord> records;
    for (uint32_t i = 0; i < count; i++) records.push_back(shape.record(i));
    LoadedRecords loaded(records);
    ASSERT_EQ(loaded.size(), count);
    sort_records(loaded.store());
    expect_in_order_each_once(loaded);
  }
}

}  // namespace
