#include "console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// On a terminal, texts are written at most this often: each write is a
// wakeup of the terminal and, over a remote link, a packet of its own.
constexpr int64_t WRITE_INTERVAL_NS = 1000000000 / 30;
// Room for every text of the largest run, so that no write to a terminal
// cuts a text.
constexpr size_t BUFFER_SIZE = 65536;
static_assert(BUFSIZ <= BUFFER_SIZE);

struct Console {
  Platform* platform = nullptr;
  bool on_terminal = false;
  char buffer[BUFFER_SIZE];
  size_t held = 0;           // bytes in |buffer| not yet written
  char last_written = '\n';  // every text ends with the last character of its format
  bool written = false;      // the terminal has had a write
  int64_t written_at = 0;    // when, on the platform's monotonic clock
};

Console console;

// A console that cannot be written changes nothing of the run.
void write_out(Stream stream, const char* text, size_t size) {
  if (size > 0) console.platform->write_console(stream, text, size);
}

void write_held() {
  write_out(Stream::STANDARD_OUTPUT, console.buffer, console.held);
  console.held = 0;
}

void write_held_on_terminal(int64_t now) {
  write_held();
  console.written = true;
  console.written_at = now;
}

// Redirected output is written a block at a time, as the C library writes
// a file: whatever stops the run, what came out is where its texts began.
void hold(const char* text, size_t size) {
  size_t capacity = console.on_terminal ? BUFFER_SIZE : BUFSIZ;
  while (size > 0) {
    if (console.held == capacity) write_held();
    size_t part = std::min(size, capacity - console.held);
    memcpy(console.buffer + console.held, text, part);
    console.held += part;
    text += part;
    size -= part;
  }
}

// The terminal throttle: what is held goes out at once when the terminal
// has had no write yet, or its last a thirtieth of a second ago or more.
bool terminal_due(int64_t now) {
  return !console.written || now - console.written_at >= WRITE_INTERVAL_NS;
}

// Formats |format| with |args| and holds the text. A text without a
// conversion, as the rewriting pass's dots, is held as it stands.
void hold_formatted(const char* format, va_list args) {
  if (!strchr(format, '%')) {
    hold(format, strlen(format));
    return;
  }
  char text[4096];
  va_list again;
  va_copy(again, args);
  // Every caller starts |args| with va_start; the analyzer loses track of
  // that across the call.
  int size =
      vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  if (size >= 0 && static_cast<size_t>(size) < sizeof text) {
    hold(text, static_cast<size_t>(size));
  } else if (size >= 0) {
    std::string longer(static_cast<size_t>(size) + 1, '\0');
    vsnprintf(longer.data(), longer.size(), format, again);
    hold(longer.data(), static_cast<size_t>(size));
  }
  va_end(again);
}

// A text of |format| is held: it goes out now where the terminal is due.
void held(const char* format) {
  if (format[0] != '\0') console.last_written = format[strlen(format) - 1];
  if (!console.on_terminal) return;
  int64_t now = console.platform->monotonic_ns();
  if (terminal_due(now)) write_held_on_terminal(now);
}

void say_list(const char* format, va_list args) {
  if (!console.platform) return;
  hold_formatted(format, args);
  held(format);
}

}  // namespace

void start_console(Platform* platform) {
  console.platform = platform;
  console.on_terminal = platform->console_is_terminal();
  console.held = 0;
  console.last_written = '\n';
  console.written = false;
}

void flush_console() {
  if (console.on_terminal && console.held > 0)
    write_held_on_terminal(console.platform->monotonic_ns());
}

void send_console() {
  if (!console.platform) return;
  if (console.on_terminal) {
    flush_console();
    return;
  }
  write_held();
}

void end_console() {
  if (!console.platform) return;
  if (console.on_terminal && console.last_written != '\n') say("\n");
  flush_console();
  // Redirected output goes out whole as the run ends, as it stands.
  write_held();
}

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_list(format, args);
  va_end(args);
}

void say_number(const char* format, uint32_t number) {
  if (!console.platform) return;
  char digits[10];
  size_t size = 0;
  do {
    digits[size++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  std::reverse(digits, digits + size);
  const char* conversion = strchr(format, '%');
  hold(format, static_cast<size_t>(conversion - format));
  hold(digits, size);
  hold(conversion + 2, strlen(conversion + 2));
  held(format);
}

void say_error(const char* format, ...) {
  if (!console.platform) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  // The analyzer loses track of va_start here as in say_list().
  int size =
      vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  if (size > 0)
    write_out(Stream::STANDARD_ERROR, text, std::min(static_cast<size_t>(size), sizeof text - 1));
}

int report(Failure failure, ...) {
  const FailureRow& row = FAILURES[static_cast<int>(failure)];
  va_list args;
  va_start(args, failure);
  say_list(row.message, args);
  va_end(args);
  return row.status;
}
