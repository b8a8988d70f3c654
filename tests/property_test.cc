// Random mailbags: whatever the preamble and the length of its lines, the
// case of the subjects, the alignment of the numbers or what follows the
// list, every message comes back once, with its own index record, in order,
// and linked to the message before it when they share a subject. Most run
// through the passes in this process; some through the real binary, which
// must leave the same bytes.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "gtest/gtest.h"
#include "in_memory.h"
#include "mailbag.h"
#include "record_store.h"
#include "rewrite.h"

namespace {

// Serves both as a generated message and as one parsed back from the sorted files, so the two
// sides can be compared field by field.
struct Message {
  unsigned number;
  std::string lead, from, subject;  // at their full widths, blank-filled
  std::string index;                // 12 bytes
};

// Draws everything from one seeded engine, so the failing seed that the trace prints gives the
// same mailbag again. A draw added or moved changes all that follow it.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  // Needs n of at least 1: with 0, n - 1 would wrap to the largest unsigned value.
  unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
  bool chance(unsigned percent) { return below(100) < percent; }

  // Gives tabs, bytes from 128 up where allowed, and printable ASCII (32 to 126), but no CR or LF,
  // so a text cannot end its line early.
  std::string text(size_t size, bool high = true) {
    std::string s;
    for (size_t i = 0; i < size; i++) {
      unsigned pick = below(20);
      if (pick == 0) {
        s += '\t';
      } else if (pick == 1 && high) {
        s += static_cast<char>(128 + below(128));
      } else {
        s += static_cast<char>(' ' + below(95));
      }
    }
    return s;
  }

  // Case variants of one of a few words, so that subjects and leads repeat.
  std::string variant(const std::vector<std::string>& words) {
    std::string s = words[below(static_cast<unsigned>(words.size()))];
    for (char& c : s)
      if (chance(30)) c = static_cast<char>(isupper(c) ? tolower(c) : toupper(c));
    return s;
  }

  // The number 42 comes out as "42   ", "   42", "00042" or "+42  ", each five columns wide.
  std::string number_column(unsigned number) {
    char column[16];
    switch (below(4)) {
      case 0:
        snprintf(column, sizeof column, "%-5u", number);
        break;
      case 1:
        snprintf(column, sizeof column, "%5u", number);
        break;
      case 2:
        snprintf(column, sizeof column, "%05u", number);
        break;
      default:
        // From 10000 up the digits fill the column, and a plus sign would push the rest of the
        // line one place to the right.
        snprintf(column, sizeof column, number < 10000 ? "+%-4u" : "%-5u", number);
        break;
    }
    return column;
  }

 private:
  std::mt19937 random_;
};

// Also cuts a string that is longer than the width.
std::string pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// Folds ASCII letters alone, whatever the locale; \xC9 and \xE9 stay different subjects.
unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}
unsigned char lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

std::string folded(const std::string& s, unsigned char (*fold)(unsigned char)) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return out;
}

// A sort's result: its exit status, and the pair of files it leaves.
struct Outcome {
  int status;
  std::string summary, index;
  bool operator==(const Outcome&) const = default;
};

// The run's passes, as the binary makes them, on a pair held in memory.
Outcome sort_in_process(const std::string& summary, const std::string& index) {
  TextReader summary_reader(bytes(summary));
  LineReader& reader = summary_reader.reader();
  uint64_t list_start = find_list_start(&reader);
  // The division drops a partial last record from the count, but load_records() still gets all the
  // index bytes; a cut index is expected to end in status 7.
  uint64_t count = index.size() / INDEX_RECORD_SIZE;
  RecordStore store;
  // Every refusal hands back the input pair, as the binary must leave its files untouched. The
  // statuses must be the binary's own, since whole Outcomes are compared.
  if (count > MAX_RECORDS) return {86, summary, index};
  if (!allocate_record_store(count, &store)) return {3, summary, index};
  std::string old_list = summary.substr(list_start, count * (LINE_BUFFER_SIZE - 1));
  LoadResult loaded = load_records(bytes(old_list), reader.line_number(), bytes(index),
                                   static_cast<uint32_t>(count), &store);
  if (loaded.outcome == LoadResult::OUT_OF_LINES) return {6, summary, index};
  if (loaded.outcome == LoadResult::OUT_OF_RECORDS) return {7, summary, index};
  if (loaded.outcome == LoadResult::BAD_LINE) return {8, summary, index};
  sort_records(&store);
  Buffer list, new_index;
  write_records(&store, &list, &new_index);
  auto text = [](Bytes b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  // The old preamble goes before the new list; whatever stood behind the old list is not carried
  // over.
  return {0, summary.substr(0, list_start) + text(list.bytes()), text(new_index.bytes())};
}

// The same through the binary, in a directory of its own; a run that fails
// must leave both files as they were.
Outcome sort_by_binary(const std::string& summary, const std::string& index) {
  TempDir dir;
  dir.write("MAILAIDX.JOV", index);
  dir.write("SUMMARYA.JOV", summary);
  auto before = dir.snapshot();
  RunResult run = run_jov_sort(dir.path());
  if (run.status != 0) {
    EXPECT_EQ(dir.snapshot(), before);
  }
  // Holds for failed runs too: no temporary file may stay beside the pair.
  EXPECT_EQ(dir.snapshot().size(), 2u);
  return {run.status, dir.read("SUMMARYA.JOV"), dir.read("MAILAIDX.JOV")};
}

// One seed in this many also runs through the binary.
constexpr unsigned THROUGH_THE_BINARY = 25;

TEST(Property, RandomMailbags) {
  const std::vector<std::string> leads = {"GENERAL", "TECH", "Linux", "aaa", "zz_top"};
  // The underscore (95) sorts before small letters but after capitals, so it shows which way the
  // sort folds case. The last subject has 26 characters, one more than is kept.
  const std::vector<std::string> subjects = {
      "Re: lunch", "hello world", "Hello", "_under", "tab\there",
      "\xC9t\xE9", "\xE9t\xE9",   "",      "   ",    "twenty-six characters long"};
  for (unsigned seed = 1; seed <= 1000; seed++) {
    SCOPED_TRACE(seed);
    Generator g(seed);
    std::string eol = g.chance(80) ? "\r\n" : "\n";
    std::string preamble;
    for (unsigned i = g.below(4); i > 0; i--) {
      // With an x in front, no filler line can begin with the marker text.
      preamble += 'x';
      preamble += g.text(g.chance(20) ? 150 : g.below(60)) + eol;
    }
    preamble += folded("Messages that you selected", g.chance(50) ? upper : lower) +
                g.text(g.chance(20) ? 150 : g.below(20)) + eol;
    // The line after the marker still belongs to the preamble; the list begins behind it.
    preamble += g.text(g.chance(20) ? 150 : g.below(60)) + eol;

    unsigned count = 1 + g.below(60);
    std::vector<Message> messages;
    std::string list, index;
    for (unsigned i = 0; i < count; i++) {
      Message m;
      // One in ten lies at the top of 16 bits, 65533 to 65535. Half of the others are below 30, so
      // that equal numbers turn up.
      m.number = g.chance(10) ? 65535 - g.below(3) : g.below(g.chance(50) ? 30 : 65536);
      m.lead = pad(g.variant(leads), 10);
      m.from = pad(g.text(g.below(23), false), 22);
      std::string subject = g.variant(subjects) + std::string(g.below(3), ' ');
      if (subject.size() > 26) subject.resize(26);
      // The list line may carry a 26th character, but the message is expected back with 25.
      m.subject = pad(subject.substr(0, 25), 25);
      m.index = g.text(12);
      messages.push_back(m);
      // The subject starts at column 52: 5 + 1 + 10 + 7 + 22 + 7.
      list += g.number_column(m.number) + " " + m.lead + " From: " + m.from + " Subj: " + subject;
      if (i + 1 < count || g.chance(80)) list += eol;
      index += m.index;
    }
    // Behind a last line without a line end, a trailer would run on into that message's subject.
    bool ends_open = list.back() != '\n';
    std::string trailer = ends_open || g.chance(50) ? "" : "trailer " + g.text(30) + eol;
    // An index cut inside its last record is refused, with nothing changed.
    bool cut = g.chance(10);
    if (cut) index += g.text(1 + g.below(11));

    std::string summary_file = preamble;
    summary_file.append(list).append(trailer);
    Outcome sorted = sort_in_process(summary_file, index);
    // Seeds 25, 50 and so on to 1000, so 40 mailbags.
    if (seed % THROUGH_THE_BINARY == 0) {
      EXPECT_EQ(sort_by_binary(summary_file, index), sorted);
    }
    if (cut) {
      EXPECT_EQ(sorted.status, 7);
      continue;
    }
    ASSERT_EQ(sorted.status, 0);

    const std::string& summary = sorted.summary;
    const std::string& new_index = sorted.index;
    ASSERT_EQ(summary.substr(0, preamble.size()), preamble);
    ASSERT_EQ(new_index.size(), count * 12u);
    std::string new_list = summary.substr(preamble.size());

    using Key = std::tuple<unsigned, std::string, std::string, std::string, std::string>;
    auto key = [](const Message& m) {
      // Bytes 6 and 7 hold the link, which the sort rewrites; the other ten must come back with
      // their message. The links are checked further down.
      std::string carried = m.index.substr(0, 6) + m.index.substr(8);
      return Key{m.number, m.lead, m.from, m.subject, carried};
    };
    // Multisets, because two messages may be alike in every field and both must survive.
    std::multiset<Key> before, after;
    for (const Message& m : messages) before.insert(key(m));

    std::vector<Message> written;
    size_t at = 0;
    for (unsigned j = 0; j < count; j++) {
      // The new list ends its lines with CR LF even where the old files had LF alone.
      size_t end = new_list.find("\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string line = new_list.substr(at, end - at);
      at = end + 2;
      ASSERT_GE(line.size(), 52u);
      // 52 columns and a subject of up to 25. The line may be shorter, so the subject is filled up
      // again before it is compared.
      ASSERT_LE(line.size(), 77u);
      Message m;
      m.number = static_cast<unsigned>(std::stoul(line.substr(0, 5)));
      // Whatever form the number had, it is written left-aligned without sign or zeros: "00042"
      // becomes "42   ".
      EXPECT_EQ(line.substr(0, 5), pad(std::to_string(m.number), 5));
      m.lead = line.substr(6, 10);
      m.from = line.substr(23, 22);
      m.subject = pad(line.substr(52), 25);
      m.index = new_index.substr(size_t{j} * 12, 12);
      written.push_back(m);
      after.insert(key(m));
    }
    EXPECT_EQ(at, new_list.size()) << "something behind the last line";
    EXPECT_EQ(before, after);

    for (unsigned j = 0; j < count; j++) {
      const Message& m = written[j];
      // The link is stored low byte first: 0x2C 0x01 is 300. Without the casts, a byte above 127
      // could be sign-extended.
      unsigned link =
          static_cast<unsigned char>(m.index[6]) | static_cast<unsigned char>(m.index[7]) << 8;
      if (j == 0) {
        EXPECT_EQ(link, 0u);
        continue;
      }
      const Message& prev = written[j - 1];
      auto order = [](const Message& x) {
        return std::tuple{folded(x.lead, lower), folded(x.subject, lower), x.number};
      };
      // Not strictly less, since messages with equal keys may follow each other.
      EXPECT_LE(order(prev), order(m)) << j;
      // The lead is not compared: a message links to the one before it even across a change of
      // lead, if the subjects agree. Either folding would do for this test of equality.
      bool same = folded(prev.subject, upper) == folded(m.subject, upper);
      EXPECT_EQ(link, same ? prev.number : 0u) << j;
    }
  }
}

}  // namespace
