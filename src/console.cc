#include "console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

struct FailureRow {
  Failure failure;
  int status;
  const char* message;
};

constexpr FailureRow FAILURES[] = {
    {Failure::NO_INDEX, 1, "No MAIL?IDX.JOV file found - exiting...\n"},
    {Failure::TOO_MANY_RECORDS, 86, "This JOV-Sort can only sort 15000 records - Exiting...\n"},
    {Failure::NO_SUMMARY, 2, "Missing %s file - exiting...\n"},
    {Failure::NO_HEAP, 3, "Insufficient Heap Space - Only %lu Bytes Available\n"},
    {Failure::IN_USE, 10, "**ERROR** %s is in use by another jov-sort - exiting...\n"},
    {Failure::INDEX_OPEN, 4, "Unable to Open %s - exiting...\n"},
    {Failure::SUMMARY_OPEN, 5, "Unable to Open %s - exiting...\n"},
    {Failure::OUT_OF_LINES, 6, "**ERROR** Ran out of strings in %s - exiting...\n"},
    {Failure::OUT_OF_RECORDS, 7, "**ERROR** Ran out of records in %s - exiting...\n"},
    {Failure::BAD_LINE, 8, "**ERROR** Bad list line %u in %s - exiting...\n"},
    {Failure::REWRITE, 9, "**ERROR** Unable to rewrite %s - %s - exiting...\n"},
};

FILE* console = stdout;

void say_list(const char* format, va_list args) {
  if (!console) return;
  // The program has one thread, so the console's stream needs no locking.
  if (format[0] != '\0' && format[1] == '\0')
    putc_unlocked(format[0], console);  // the progress mark, written often
  else if (strchr(format, '%'))
    vfprintf(console, format, args);
  else
    fputs_unlocked(format, console);
}

}  // namespace

void start_console() {
  setvbuf(stdout, nullptr, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, BUFSIZ);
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

void say_count(const char* format, unsigned count) {
  if (!console) return;
  char digits[16];
  size_t digit_count = 0;
  do {
    digits[digit_count++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  const char* at = format;
  for (; *at != '%'; at++) putc_unlocked(*at, console);
  while (digit_count > 0) putc_unlocked(digits[--digit_count], console);
  fputs_unlocked(at + 2, console);
}

int report(Failure failure, ...) {
  const FailureRow& row = FAILURES[static_cast<int>(failure)];
  va_list args;
  va_start(args, failure);
  say_list(row.message, args);
  va_end(args);
  return row.status;
}
