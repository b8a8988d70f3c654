#include "mailbag.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "gtest/gtest.h"
#include "in_memory.h"
#if !defined(_WIN32)
#include "posix_system.h"
#endif

namespace {

TEST(LineReader, ReadsAtMostEightyCharacters) {
  std::string long_line = std::string(85, 'a') + "\r\n";
  std::string text = long_line + "end";
  TextReader text_reader(bytes(text));
  LineReader& reader = text_reader.reader();
  struct Read {
    size_t size;
    bool at_end;
  };
  const Read reads[] = {{80, false}, {7, false}, {3, true}};
  for (const Read& expected : reads) {
    Bytes line;
    ASSERT_TRUE(reader.read(&line));
    EXPECT_EQ(line.size(), expected.size);
    EXPECT_EQ(reader.at_end(), expected.at_end);
  }
  Bytes line;
  EXPECT_FALSE(reader.read(&line));
  EXPECT_EQ(reader.position(), text.size());
}

TEST(LineReader, EndOfFileOnlyWhenARunsOutOfBytes) {
  // A last line with its LF leaves the end unseen until the next read; one of
  // exactly 80 characters without LF too, since that read stops at 80.
  for (const std::string& text : {std::string("line\n"), std::string(80, 'x')}) {
    TextReader text_reader(bytes(text));
    LineReader& reader = text_reader.reader();
    Bytes line;
    ASSERT_TRUE(reader.read(&line));
    EXPECT_FALSE(reader.at_end());
    EXPECT_FALSE(reader.read(&line));
    EXPECT_TRUE(reader.at_end());
  }
}

// At every place of the LF in a read, and beyond it, the read must end where
// one read of 80 characters would.
TEST(LineReader, FindsTheLineEndAnywhere) {
  for (size_t lf = 0; lf <= 90; lf++) {
    for (size_t size : {lf + 1, lf + 40}) {
      std::string text(size, 'x');
      text[lf] = '\n';
      TextReader reader(bytes(text));
      Bytes line;
      ASSERT_TRUE(reader->read(&line));
      EXPECT_EQ(line.size(), std::min<size_t>(lf + 1, 80)) << lf << " " << size;
    }
  }
}

TEST(FindListStart, MarkerLines) {
  const std::string marker = "Messages that you selected for download:\r\n";
  const std::string after = "----\r\n";
  const std::string list = "1     A          From: B   Subj: C\r\n";
  // A marker line of |size| characters before its CR LF.
  auto marker_of = [](size_t size) {
    return "Messages that you selected" + std::string(size - 26, '.') + "\r\n";
  };
  struct Case {
    const char* name;
    std::string preamble;  // the list start is at its end
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"marker on the first line", marker + after, list},
      {"capitals only", "x\r\nMESSAGES THAT YOU SELECTED\r\n" + after, list},
      {"small letters only", "messages that you selected\r\n" + after, list},
      {"trailing text", "Messages that you selected!!\r\n" + after, list},
      {"a leading blank is no marker", " " + marker + after + list, ""},
      {"a 20-character prefix is no marker", "Messages that you se\r\n" + after + list, ""},
      {"two marker lines in a row", marker + marker, list},
      {"the line after the marker is passed over even as a list line", marker + list, list},
      {"a 120-character line before the marker", std::string(120, 'M') + "\r\n" + marker + after,
       list},
      {"no marker", "a\r\nb\r\n" + list, ""},
      {"an empty file", "", ""},
      {"ends with the marker line", "x\r\n" + marker, ""},
      {"ends with the line after the marker", marker + after, ""},
      {"a marker as the last line without a line end", "x\r\nMessages that you selected", ""},
      {"LF line ends", "Messages that you selected\n--\n", "1 a\n"},
      // Lines longer than one read of 80 characters are taken whole.
      {"a marker line of 79 characters", marker_of(79) + after, list},
      {"a marker line of 80 characters", marker_of(80) + after, list},
      {"a marker line of 81 characters", marker_of(81) + after, list},
      {"a marker line of 120 characters", marker_of(120) + after, list},
      {"a marker line of 200 characters", marker_of(200) + after, list},
      {"a marker line longer than a block", marker_of(70000) + after, list},
      {"a line after a long marker that begins with digits",
       marker_of(81) + "3 messages in 1 conference\r\n", list},
      {"a line of 100 characters after the marker", marker + std::string(100, '-') + "\r\n", list},
      {"a line after the marker longer than a block", marker + std::string(150000, '-') + "\r\n",
       list},
      {"the marker text at column 80 of a line",
       std::string(80, 'x') + marker + "x\r\n" + marker + after, list},
      {"the marker text at column 160 of a line",
       std::string(160, 'x') + marker + "x\r\n" + marker + after, list},
      {"a long marker as the last line without a line end", "x\r\n" + marker_of(100).substr(0, 100),
       ""},
      {"a long line without a line end after the marker", marker + std::string(100, '-'), ""},
  };
#if !defined(_WIN32)
  TempDir dir;
  PosixFileSystem fs;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.preamble + c.rest;
    TextReader from_memory(bytes(text), 7), whole(bytes(text));
    std::vector<LineReader*> readers = {&from_memory.reader(), &whole.reader()};
#if !defined(_WIN32)
    // And from a file through the seam's POSIX side.
    dir.write("SUMMARYA.JOV", text);
    File file;
    ASSERT_FALSE(fs.open(dir.path() + "/SUMMARYA.JOV", false, &file).failed());
    LineReader from_file(fs, file);
    readers.push_back(&from_file);
#endif
    for (LineReader* reader : readers) {
      EXPECT_EQ(find_list_start(reader), c.preamble.size());
      EXPECT_EQ(reader->position(), c.preamble.size());
      // The list's lines are numbered on from the preamble's.
      auto lines = static_cast<uint64_t>(std::count(c.preamble.begin(), c.preamble.end(), '\n'));
      EXPECT_EQ(reader->line_number(), lines + 1);
      Bytes line;
      if (c.rest.empty()) {
        EXPECT_FALSE(reader->read(&line));
      } else {
        ASSERT_TRUE(reader->read(&line));
        EXPECT_EQ(std::string(line.begin(), line.end()), c.rest.substr(0, c.rest.find('\n') + 1));
      }
    }
  }
}

#if !defined(_WIN32)
// A FIFO put in the index file's place between the search and the open
// must not keep the run waiting for a writer.
TEST(OpenIndex, NoFifo) {
  TempDir dir;
  std::string fifo = dir.path() + "/MAILAIDX.JOV";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  PosixFileSystem fs;
  File file;
  FileInfo opened;
  EXPECT_FALSE(open_index(fs, fifo, &file, &opened));
  EXPECT_FALSE(open_summary(fs, fifo, &file, &opened));
  EXPECT_FALSE(file.is_open());
}
#endif

// The summary file is read a block at a time, and a read may give fewer
// bytes than it asked for: whatever each read gives, the lines come out
// as one read of 80 characters up to an LF would take them.
TEST(LineReader, AnyBlockSizeGivesTheSameLines) {
  std::string text;
  for (int i = 0; i < 3000; i++) text += std::string(static_cast<size_t>(i % 197), 'x') + "\r\n";
  text += "last";
  struct Read {
    std::string line;
    uint64_t position;
  };
  std::vector<Read> expected;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    size_t size = std::min<size_t>(lf == std::string::npos ? text.size() - at : lf + 1 - at, 80);
    at += size;
    expected.push_back({text.substr(at - size, size), at});
  }
  for (size_t most : {size_t{1}, size_t{7}, size_t{79}, size_t{80}, size_t{81}, size_t{4096},
                      size_t{65535}, size_t{65536}, SIZE_MAX}) {
    SCOPED_TRACE(most);
    TextReader reader(bytes(text), most);
    Bytes line;
    for (const Read& read : expected) {
      ASSERT_TRUE(reader->read(&line));
      ASSERT_EQ(std::string(line.begin(), line.end()), read.line);
      ASSERT_EQ(reader->position(), read.position);
    }
    EXPECT_FALSE(reader->read(&line));
    EXPECT_TRUE(reader->at_end());
  }
}

}  // namespace
