#include "console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <iterator>

namespace {

struct FailureRow {
  Failure failure;
  int status;
  const char* message;
};

constexpr FailureRow FAILURES[] = {
    {Failure::NO_INDEX, 1, "No MAIL?IDX.JOV file found - exiting...\n"},
    {Failure::TOO_MANY_RECORDS, 86, "This JOV-Sort can only sort %u records - Exiting...\n"},
    {Failure::NO_SUMMARY, 2, "Missing %s file - exiting...\n"},
    {Failure::NO_HEAP, 3, "Insufficient Heap Space - Only %llu Bytes Available\n"},
    {Failure::IN_USE, 10, "**ERROR** %s is in use by another jov-sort - exiting...\n"},
    {Failure::INDEX_OPEN, 4, "Unable to Open %s - exiting...\n"},
    {Failure::SUMMARY_OPEN, 5, "Unable to Open %s - exiting...\n"},
    {Failure::OUT_OF_LINES, 6, "**ERROR** Ran out of strings in %s - exiting...\n"},
    {Failure::OUT_OF_RECORDS, 7, "**ERROR** Ran out of records in %s - exiting...\n"},
    {Failure::BAD_LINE, 8, "**ERROR** Bad list line %llu in %s - exiting...\n"},
    {Failure::REWRITE, 9, "**ERROR** Unable to rewrite %s - %s - exiting...\n"},
};

// Each failure finds its row by its value.
constexpr bool rows_in_order() {
  for (size_t i = 0; i < std::size(FAILURES); i++)
    if (static_cast<size_t>(FAILURES[i].failure) != i) return false;
  return std::size(FAILURES) == static_cast<size_t>(Failure::COUNT);
}
static_assert(rows_in_order());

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
