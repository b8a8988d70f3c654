#include "console.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace {

// A terminal that counts the writes it is given.
struct Terminal {
  std::string bytes;
  int writes = 0;
};

ssize_t take(void* cookie, const char* data, size_t size) {
  auto* terminal = static_cast<Terminal*>(cookie);
  terminal->bytes.append(data, size);
  terminal->writes++;
  return static_cast<ssize_t>(size);
}

// A clock that moves on by |step| every time it is read.
int64_t step = 0;
int64_t now = 0;
int64_t ticking() {
  return now += step;
}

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
    Terminal terminal;
    static char buffer[65536];
    FILE* out = fopencookie(&terminal, "w", {nullptr, take, nullptr, nullptr});
    ASSERT_NE(out, nullptr);
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    step = c.step;
    now = 0;
    use_terminal(out, ticking);
    std::string said;
    for (int i = 0; i < c.texts; i++) {
      say(RECORDS_WRITTEN);
      said += RECORDS_WRITTEN;
    }
    if (c.flush) {
      flush_console();
      EXPECT_EQ(terminal.bytes, said);
    }
    end_console();
    EXPECT_EQ(terminal.bytes, said + "\n");
    EXPECT_EQ(terminal.writes, c.writes);
    redirect_console(stdout);
    fclose(out);
  }
}

}  // namespace
