#include "run_record.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

RunRecord sample() {
  return {"0123456789ab",
          "MAILAIDX.JOV",
          "SUMMARYA.JOV",
          {360, 360, 0x85ca0c970b9fcf1e},
          {360, 360, 0x7a96c0357483b18e},
          {1962, 1953, 0x438c6c379a81e979},
          {1953, 1953, 0x298a48f55d108d1d}};
}

// The written form, byte for byte: a later version must read what this
// one leaves.
TEST(Record, NameWrittenExactly) {
  RunRecord record = sample();
  EXPECT_EQ(record_name(record, "SUMMARYA.JOV"),
            ".SUMMARYA.JOV.0123456789ab.MAILAIDX.JOV.7aa-7a1-438c6c379a81e979.7a1-298a48f55d108d1d."
            "168-85ca0c970b9fcf1e.168-7a96c0357483b18e.run");
  EXPECT_EQ(record_name(record, "MAILAIDX.JOV"),
            ".MAILAIDX.JOV.0123456789ab.SUMMARYA.JOV.7aa-7a1-438c6c379a81e979.7a1-298a48f55d108d1d."
            "168-85ca0c970b9fcf1e.168-7a96c0357483b18e.run");
  // The marker is named after the summary file: once the new summary file
  // is in place, the only other name the run has left is the index file's.
  EXPECT_EQ(marker_name(record),
            ".SUMMARYA.JOV.0123456789ab.MAILAIDX.JOV.7aa-7a1-438c6c379a81e979.7a1-298a48f55d108d1d."
            "168-85ca0c970b9fcf1e.168-7a96c0357483b18e.rec");
  EXPECT_EQ(new_file_name("SUMMARYA.JOV", record.id), ".SUMMARYA.JOV.0123456789ab.new");
}

// Whatever the record holds comes back from either of its names, even at
// the largest sizes and hashes.
TEST(Record, ReadBackFromEitherName) {
  // The old index, the new index, the old summary (with nothing of it
  // read), the new summary.
  RunRecord largest = {
      "ffffffffffff", "mailzidx.jov",     "Summaryz.Jov",      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
      {0, 0, 0},      {UINT64_MAX, 0, 1}, {12, 12, UINT64_MAX}};
  for (const RunRecord& record : {sample(), largest}) {
    for (const std::string& name : {record_name(record, record.index),
                                    record_name(record, record.summary), marker_name(record)}) {
      SCOPED_TRACE(name);
      EXPECT_LE(name.size(), 255U);  // the longest name any file system takes
      std::vector<Leftover> found = find_leftovers({name});
      ASSERT_EQ(found.size(), 1U);
      EXPECT_TRUE(found[0].recorded);
      EXPECT_EQ(found[0].record, record);
      EXPECT_EQ(found[0].index, record.index);
    }
  }
}

// The names of one run are grouped by its id, whatever else the directory
// holds; names of other forms belong to no run.
TEST(Record, LeftoversGroupedByRun) {
  RunRecord record = sample();
  std::vector<std::string> names = {
      ".",
      "..",
      "MAILAIDX.JOV",
      "SUMMARYA.JOV",
      "NOTES.TXT",
      record_name(record, "MAILAIDX.JOV"),
      record_name(record, "SUMMARYA.JOV"),
      ".SUMMARYA.JOV.0123456789ab.new",
      ".summaryb.jov.aaaaaaaaaaaa.new",  // another mailbag's run, stopped early
      ".SUMMARYA.JOV.5e0a1b2c3d4f",      // jov-sort 1.1.0's: no run of ours
      ".MAILAIDX.JOV.0123456789AB.new",  // capitals: not an id
      ".MAILAIDX.JOV.0123456789a.new",   // 11 digits
      ".NOTES.TXT.0123456789ab.new",     // not a mailbag file
      ".MAILAIDX.JOV.0123456789ab.new.swp",
  };
  std::vector<Leftover> found = find_leftovers(names);
  ASSERT_EQ(found.size(), 2U);
  EXPECT_EQ(found[0].id, "0123456789ab");
  EXPECT_EQ(found[0].names.size(), 3U);
  EXPECT_TRUE(found[0].recorded);
  EXPECT_FALSE(found[0].torn);
  EXPECT_EQ(found[1].id, "aaaaaaaaaaaa");
  EXPECT_FALSE(found[1].recorded);
  EXPECT_EQ(found[1].index, "mailbidx.jov");  // named in the summary file's case
}

// A record name that is not written exactly as a run writes it is no
// record: a recovery never acts on a name it could misread.
TEST(Record, RefusesWhatARunNeverWrites) {
  std::string good = record_name(sample(), "MAILAIDX.JOV");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string name = good;
    name.replace(name.find(from), from.size(), to);
    return name;
  };
  const std::string bad[] = {
      with(".168-85ca", ".0168-85ca"),               // a leading zero
      with("7aa-7a1-", "7AA-7a1-"),                  // capitals
      with(".168-7a96c0357483b18e.run", ".run"),     // a file missing
      with("SUMMARYA.JOV.7aa", "SUMMARYB.JOV.7aa"),  // another letter's summary
      with("SUMMARYA.JOV.7aa", "MAILAIDX.JOV.7aa"),  // no summary file at all
      with("7aa-7a1-438c", "7aa-438c"),              // the old summary without its bytes read
      good.substr(0, good.size() - 4) + ".old",
      good + "x",
      with("7a1-298a", "7a1-298a48f55d108d1d1-"),  // a hash of more than 64 bits
  };
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(find_leftovers({name}).empty());
  }
}

// jov-sort 1.2.0 left ".NAME.ID.old" and ".MAILAIDX.JOV.ID.run" beside its
// ".new" files: such a run is marked, so that no part of it is taken for
// one of this version's.
TEST(Record, OlderVersionsRunsMarked) {
  const std::vector<std::vector<std::string>> runs = {
      {".MAILAIDX.JOV.0123456789ab.run", ".MAILAIDX.JOV.0123456789ab.new"},
      {".SUMMARYA.JOV.0123456789ab.old", ".SUMMARYA.JOV.0123456789ab.new"},
  };
  for (const auto& names : runs) {
    std::vector<Leftover> found = find_leftovers(names);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_TRUE(found[0].legacy);
    EXPECT_EQ(found[0].index, "MAILAIDX.JOV");
  }
  // A summary file's ".run" was never 1.2.0's.
  EXPECT_TRUE(find_leftovers({".SUMMARYA.JOV.0123456789ab.run"}).empty());
  // Nor is a marker named after the index file this version's.
  std::string marker = marker_name(sample());
  EXPECT_TRUE(find_leftovers(
                  {".MAILAIDX.JOV.0123456789ab.SUMMARYA.JOV" + marker.substr(marker.find(".7aa"))})
                  .empty());
}

// Two names of one run that carry different records cannot both be right.
TEST(Record, DisagreeingRecordsAreTorn) {
  RunRecord other = sample();
  other.new_index.hash ^= 1;
  std::vector<Leftover> found =
      find_leftovers({record_name(sample(), "MAILAIDX.JOV"), record_name(other, "SUMMARYA.JOV")});
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].torn);
}

}  // namespace
