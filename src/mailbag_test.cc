#include "mailbag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "gtest/gtest.h"

namespace {

Bytes bytes(const std::string& text) {
  return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

TEST(LineReader, ReadsAtMostEightyCharacters) {
  std::string long_line = std::string(85, 'a') + "\r\n";
  std::string text = long_line + "end";
  LineReader reader(bytes(text));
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
    LineReader reader(bytes(text));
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
      LineReader reader(bytes(text));
      Bytes line;
      ASSERT_TRUE(reader.read(&line));
      EXPECT_EQ(line.size(), std::min<size_t>(lf + 1, 80)) << lf << " " << size;
    }
  }
}

TEST(FindListStart, MarkerLines) {
  const std::string marker = "Messages that you selected for download:\r\n";
  const std::string after = "----\r\n";
  const std::string list = "1     A          From: B   Subj: C\r\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.preamble + c.rest;
    LineReader reader(bytes(text));
    EXPECT_EQ(find_list_start(&reader), c.preamble.size());
    EXPECT_EQ(reader.position(), c.preamble.size());
  }
}

// A FIFO put in the index file's place between the search and the open
// must not keep the run waiting for a writer.
TEST(OpenIndex, NoFifo) {
  TempDir dir;
  std::string fifo = dir.path() + "/MAILAIDX.JOV";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct stat opened {};
  EXPECT_EQ(open_index(fifo, &opened), -1);
  EXPECT_EQ(open_summary(fifo, &opened), -1);
}

// The summary file is read a block at a time: lines that cross a block's
// end come out as from memory.
TEST(LineReader, FromADescriptorAsFromMemory) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 3000; i++) text += std::string(static_cast<size_t>(i % 97), 'x') + "\r\n";
  text += "last";
  dir.write("text", text);
  int fd = open((dir.path() + "/text").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader from_file(fd), from_memory(bytes(text));
  Bytes a, b;
  for (;;) {
    bool more = from_memory.read(&a);
    ASSERT_EQ(from_file.read(&b), more);
    if (!more) break;
    ASSERT_EQ(std::string(a.begin(), a.end()), std::string(b.begin(), b.end()));
    ASSERT_EQ(from_file.at_end(), from_memory.at_end());
    ASSERT_EQ(from_file.position(), from_memory.position());
  }
  close(fd);
}

}  // namespace
