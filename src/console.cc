#include "console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

namespace {

// On a terminal, texts are written at most this often: each write is a
// wakeup of the terminal and, over a remote link, a packet of its own.
constexpr int64_t WRITE_INTERVAL_NS = 1000000000 / 30;
// Room for every text of the largest run, so that no write cuts a text
// (the C library would size the buffer by the terminal's block size).
constexpr size_t TERMINAL_BUFFER_SIZE = 65536;
char terminal_buffer[TERMINAL_BUFFER_SIZE];

FILE* console = stdout;
bool on_terminal = false;
char last_written = '\n';  // every text ends with the last character of its format
bool holding = false;      // texts written to the terminal's buffer but not yet out
bool written = false;      // the terminal has had a write
int64_t written_at = 0;    // when, in CLOCK_MONOTONIC nanoseconds

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t (*now_ns)() = monotonic_ns;

void write_held(int64_t now) {
  fflush(console);
  holding = false;
  written = true;
  written_at = now;
}

void say_list(const char* format, va_list args) {
  if (!console) return;
  // Every caller starts |args| with va_start; the analyzer loses track of
  // that across the call.
  vfprintf(console, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  if (format[0] != '\0') last_written = format[strlen(format) - 1];
  if (!on_terminal) return;
  holding = true;
  int64_t now = now_ns();
  if (!written || now - written_at >= WRITE_INTERVAL_NS) write_held(now);
}

}  // namespace

void start_console() {
  on_terminal = isatty(STDOUT_FILENO) != 0;
  if (on_terminal)
    setvbuf(stdout, terminal_buffer, _IOFBF, sizeof terminal_buffer);
  else
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

void flush_console() {
  if (on_terminal && console && holding) write_held(now_ns());
}

void send_console() {
  if (!console) return;
  if (on_terminal) {
    flush_console();
    return;
  }
  fflush(console);
}

void end_console() {
  if (on_terminal && console && last_written != '\n') say("\n");
  flush_console();
}

void redirect_console(FILE* out) {
  console = out;
}

void use_terminal(FILE* out, int64_t (*clock_ns)()) {
  console = out;
  on_terminal = true;
  last_written = '\n';
  holding = false;
  written = false;
  now_ns = clock_ns;
}

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_list(format, args);
  va_end(args);
}

int report(Failure failure, ...) {
  const FailureRow& row = FAILURES[static_cast<int>(failure)];
  va_list args;
  va_start(args, failure);
  say_list(row.message, args);
  va_end(args);
  return row.status;
}
