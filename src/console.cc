#include "console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

FILE* console = stdout;
bool on_terminal = false;
char last_written = '\n';  // every text ends with the last character of its format

void say_list(const char* format, va_list args) {
  if (!console) return;
  // Every caller starts |args| with va_start; the analyzer loses track of
  // that across the call.
  vfprintf(console, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  if (format[0] != '\0') last_written = format[strlen(format) - 1];
  if (on_terminal) fflush(console);
}

}  // namespace

void start_console() {
  on_terminal = isatty(STDOUT_FILENO) != 0;
  setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

void end_console() {
  if (on_terminal && console && last_written != '\n') say("\n");
}

void redirect_console(FILE* out) {
  console = out;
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
