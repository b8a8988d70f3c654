#include "console.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "model_fs.h"

namespace {

constexpr int64_t INTERVAL_NS = 1000000000 / 30;

// On a terminal the texts go out as they come, but at most once every
// thirtieth of a second; what is held goes out when the run ends its line,
// or when it is about to wait.
TEST(Console, OnATerminalAtMostThirtyWritesASecond) {
  struct Case {
    const char* name;
    int64_t step;  // between two reads of the clock: one for each text
    int texts;
    bool flush;  // flush_console() before the run ends
    int writes;
  };
  const Case cases[] = {
      {"all at one instant", 0, 1424, false, 2},
      {"a text every thirtieth of a second", INTERVAL_NS, 100, false, 101},
      {"ten texts every thirtieth of a second", INTERVAL_NS / 10 + 1, 100, false, 11},
      {"held texts out before a wait", 0, 100, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal that counts the writes it is given, and a clock that
    // moves on by |step| every time it is read.
    ModelPlatform terminal;
    terminal.terminal = true;
    terminal.step = c.step;
    start_console(&terminal);
    std::string said;
    for (int i = 0; i < c.texts; i++) {
      say(RECORDS_WRITTEN);
      said += RECORDS_WRITTEN;
    }
    if (c.flush) {
      flush_console();
      EXPECT_EQ(terminal.out, said);
    }
    end_console();
    EXPECT_EQ(terminal.out, said + "\n");
    EXPECT_EQ(terminal.writes, c.writes);
  }
}

// Redirected output is held and goes out a block at a time, and whole as
// the run ends, with no line end of its own; standard error at once.
TEST(Console, RedirectedOutputHeldUntilTheEnd) {
  ModelPlatform file;
  start_console(&file);
  std::string said;
  for (uint32_t i = 0; i < 3000; i++) {
    // Numbers of every length, as printf would write them.
    uint32_t number = i < 2990 ? i : INT32_MAX - (i - 2990) * 1000003;
    say_number(RECORDS_READ, number);
    char text[32];
    snprintf(text, sizeof text, RECORDS_READ, static_cast<int>(number));
    said += text;
  }
  EXPECT_EQ(file.out, said.substr(0, file.out.size()));
  EXPECT_EQ(file.out.size() % BUFSIZ, 0U);
  EXPECT_GT(file.out.size(), 0U);
  say_error(UNKNOWN_OPTION, "-n");
  EXPECT_EQ(file.err,
            "jov-sort: unknown option -n; the options are -h (--help) and -V (--version)\n");
  end_console();
  EXPECT_EQ(file.out, said);
}

}  // namespace
