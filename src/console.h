// Every text jov-sort writes and every exit status it ends with.
#ifndef JOV_SORT_CONSOLE_H_
#define JOV_SORT_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "system.h"

// The banner's code page 437 characters 0xAF and 0xAE are written as the same
// characters in UTF-8, » and «.
inline constexpr char BANNER[] =
    "\xC2\xBB\xC2\xBB 'JOV Sort' "
    "DOS16M/286Extender "
    "Mailbag Threading and Subject Sorter Module v 1.01 \xC2\xAB\xC2\xAB\n\n";
inline constexpr char COUNT_LINE[] = "%s has %llu Records, %llu Bytes Needed to Sort\n\n";
/// What a run did with a change an interrupted run left, one line each.
inline constexpr char RECOVERED_FINISHED[] = "Finished the interrupted sort of %s and %s\n\n";
inline constexpr char RECOVERED_CLEARED[] = "Removed what an interrupted sort left beside %s\n\n";
/// A directory at a name of a run's own, which no run made and none removes.
inline constexpr char LEFT_ALONE[] =
    "Left %s alone: a directory stands at a name of jov-sort's own\n\n";
/// Said at once when another run keeps the directory: the run waits for it.
inline constexpr char WAITING[] = "Waiting for another jov-sort in this directory\n\n";
inline constexpr char RECORDS_READ[] = "\r%d Records Read";
inline constexpr char RECORDS_TOTAL[] = "\r%d Records Total\n\nSorting...";
inline constexpr char SORT_DONE[] = " Done!\n\n";
inline constexpr char REWRITING[] = "Rewriting Summary and Index Files...";
inline constexpr char RECORDS_WRITTEN[] = ".";

/// What -h and --help print, formatted with MAX_STORE_RECORDS,
/// LOCK_WAIT_SECONDS and MAX_RECORDS.
inline constexpr char USAGE[] =
    "Usage: jov-sort [-h | --help] [-V | --version]\n"
    "Threads and sorts the message list of the mailbag in the current directory\n"
    "(MAIL?IDX.JOV and SUMMARY?.JOV) and writes both files back in the new order.\n"
    "Any other argument that begins with - is refused with status 64, before any\n"
    "file is touched; every other argument is ignored.\n"
    "\n"
    "Exit status:\n"
    "  0   the mailbag was sorted and both files replaced\n"
    "  1   no MAIL?IDX.JOV file in the current directory\n"
    "  2   no summary file for the index file\n"
    "  3   no records, more than %u, or not enough memory\n"
    "  4   the index file cannot be opened\n"
    "  5   the summary file cannot be opened for reading and writing\n"
    "  6   the message list has fewer lines than the index has records\n"
    "  7   the index file ends early or inside a record\n"
    "  8   a line of the message list is not a list line\n"
    "  9   a file could not be replaced, or what a stopped run left is a pair\n"
    "      that no rule explains and is left to you, or it changed during the\n"
    "      recovery (the reason is given)\n"
    "  10  another jov-sort kept the directory for %d seconds (a run that waits\n"
    "      for another says so at once)\n"
    "  64  an unknown option (on standard error)\n"
    "  86  more than %u records\n"
    "A run first finishes, or removes, what a stopped run left, and says so.\n"
    "Apart from that, every status but 0 leaves both files as they were, except\n"
    "a 9 whose reason says otherwise: that the next run makes the pair whole,\n"
    "that another jov-sort finished the sort, or that the pair was changed\n"
    "beside the run.\n"
    "\n"
    "See man jov-sort.\n";
/// What -V and --version print.
inline constexpr char VERSION_LINE[] = "jov-sort %s\n";
/// What an argument that begins with "-" and is no option prints on
/// standard error, formatted with the argument.
inline constexpr char UNKNOWN_OPTION[] =
    "jov-sort: unknown option %s; the options are -h (--help) and -V (--version)\n";

/// The ways a run can fail: those of the search, the read and the commit in
/// the order a run meets them, then the recovery's, which comes first.
enum class Failure {
  NO_INDEX,
  TOO_MANY_RECORDS,
  NO_SUMMARY,
  NO_HEAP,
  IN_USE,
  INDEX_OPEN,
  SUMMARY_OPEN,
  OUT_OF_LINES,
  OUT_OF_RECORDS,
  BAD_LINE,
  REWRITE,
  RECOVER,
  COUNT,  // not a failure: the number of them
};

/// Each failure's exit status and message, formatted with the arguments
/// that report() is given, in the order of Failure.
struct FailureRow {
  Failure failure;
  int status;
  const char* message;
};
inline constexpr FailureRow FAILURES[] = {
    {Failure::NO_INDEX, 1, "No MAIL?IDX.JOV file found - exiting...\n"},
    {Failure::TOO_MANY_RECORDS, 86, "This JOV-Sort can only sort %u records - Exiting...\n"},
    {Failure::NO_SUMMARY, 2, "Missing %s file - exiting...\n"},
    // N: what the record store may still have, at most 1048575: Platform::available_memory().
    {Failure::NO_HEAP, 3, "Insufficient Heap Space - Only %llu Bytes Available\n"},
    {Failure::IN_USE, 10, "**ERROR** %s is in use by another jov-sort - exiting...\n"},
    {Failure::INDEX_OPEN, 4, "Unable to Open %s - exiting...\n"},
    {Failure::SUMMARY_OPEN, 5, "Unable to Open %s - exiting...\n"},
    {Failure::OUT_OF_LINES, 6, "**ERROR** Ran out of strings in %s - exiting...\n"},
    {Failure::OUT_OF_RECORDS, 7, "**ERROR** Ran out of records in %s - exiting...\n"},
    // N: the line's number in the file, as LineReader::line_number() counts.
    {Failure::BAD_LINE, 8, "**ERROR** Bad list line %llu in %s - exiting...\n"},
    {Failure::REWRITE, 9, "**ERROR** Unable to rewrite %s - %s - exiting...\n"},
    {Failure::RECOVER, 9, "**ERROR** Unable to recover %s - %s - exiting...\n"},
};

// Each failure finds its row by its value.
constexpr bool failure_rows_in_order() {
  for (size_t i = 0; i < std::size(FAILURES); i++)
    if (static_cast<size_t>(FAILURES[i].failure) != i) return false;
  return std::size(FAILURES) == static_cast<size_t>(Failure::COUNT);
}
static_assert(failure_rows_in_order());

/// The exit status of a run that succeeds.
inline constexpr int EXIT_OK = 0;
/// The exit status of an unknown option, EX_USAGE as sysexits.h gives it.
inline constexpr int EXIT_USAGE = 64;

/// Makes standard output show the texts as they come on a terminal, in few
/// writes, and hold them otherwise; every text goes through |platform|.
void start_console(Platform* platform);
/// Writes one of the texts above, formatted with |...|. On a terminal a
/// text goes out at once when the last write was a thirtieth of a second
/// ago or more; otherwise it is held for the next text that goes out, or
/// for flush_console().
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
/// say() for a text whose one conversion is "%d", without printf: the
/// progress texts come every PROGRESS_INTERVAL records, and printf made
/// them a twentieth of a run's instructions.
void say_number(const char* format, uint32_t number);

/// On a terminal, writes the texts held at once. Called before anything
/// that may wait (the directory's lock, an fsync, a recovery), so that the
/// console shows what the run has said while it waits.
void flush_console();

/// Writes the texts held at once, on a terminal or not: what a user must
/// see before a long wait, even through a pipe.
void send_console();

/// On a terminal, ends the line that the last text left open, so that the
/// shell's prompt starts a line of its own, and writes every text held.
/// Redirected output is left as it is.
void end_console();

/// Prints the message of |failure|, formatted with |...|, and returns its
/// exit status.
int report(Failure failure, ...);
/// Writes a text on standard error at once, formatted with |...|.
[[gnu::format(printf, 1, 2)]] void say_error(const char* format, ...);

#endif  // JOV_SORT_CONSOLE_H_
