// Helpers for tests that put a mailbag in a fresh directory and run jov-sort
// on it.
#ifndef JOV_SORT_TESTS_FIXTURE_H_
#define JOV_SORT_TESTS_FIXTURE_H_

#include <map>
#include <string>
#include <vector>

#include "record_store.h"

/// Whether the tests are built with the address sanitizer, which reserves
/// more memory than any limit a test sets, and needs /proc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
#else
inline constexpr bool SANITIZED = false;
#endif

/// A fresh temporary directory, removed with everything in it at the end:
/// in |base|, or in $TMPDIR (else /tmp) where |base| is empty.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& contents) const;
  std::string read(const std::string& name) const;
  /// Removes every file in the directory.
  void clear() const;
  /// Every entry of the directory with its contents ("<dir>", "<link>" and
  /// so on for what is not a regular file).
  std::map<std::string, std::string> snapshot() const;

 private:
  std::string path_;
};

/// The bytes of |text|, as the file readers take them.
Bytes bytes(const std::string& text);

/// A directory on a tmpfs, which lists the newest entry first, for tests of
/// what must not depend on the order of a directory; "" where there is none.
std::string tmpfs_directory();

/// A list line as the rewriting pass writes it, untrimmed: "%-5u %-10s From:
/// %-22s Subj: %s" and CR LF.
std::string list_line(unsigned number, const std::string& lead, const std::string& from,
                      const std::string& subject);

/// A preamble that ends with the marker line and the line after it.
extern const std::string PREAMBLE;

/// |count| IndexRecords whose bytes tell them apart.
std::string index_records(unsigned count);

/// A SortRecord as loading makes it, its fields in the record's order: text
/// fields blank-filled, the number right-aligned as "%5u" writes it, the
/// index filled with INDEX_FILL behind |index|. A field given at its full
/// width may hold anything, NULs included.
SortRecord make_record(const std::string& lead, const std::string& subject, unsigned number,
                       const std::string& from = "", const std::string& index = "");

/// What make_record() fills an IndexRecord with: bytes that the rewriting
/// pass must carry, neither 0, nor a blank, nor a line end.
inline constexpr unsigned char INDEX_FILL = 0xAA;

/// Writes a mailbag of |count| records into |dir|: index_records() and the
/// PREAMBLE with reversed_list(), then |trailer|.
void write_mailbag(const TempDir& dir, unsigned count, const std::string& trailer = "");

/// The count line for |count| records of the index file |name|.
std::string count_line(const std::string& name, uint64_t count);

/// What a successful run of |count| records prints, the banner included.
std::string success_output(const std::string& name, unsigned count);

/// A list of |count| messages under one lead, each its own subject, numbered
/// from |count| down to 1: the reverse of their order.
std::string reversed_list(unsigned count);

struct RunResult {
  std::string output;
  int status;          // the exit status, or 128 + the signal that ended it
  std::string errors;  // what reached standard error, passed on to the test's own
};

/// How a run is started: by whom, with which standard descriptors, under
/// which limits.
struct RunOptions {
  /// As the user nobody where the tests run as root, so that file
  /// permissions hold for it; with |group| as its one group where not 0.
  bool unprivileged = false;
  unsigned group = 0;
  bool close_input = false;
  bool close_output = false;          // all three standard descriptors closed
  bool output_gone = false;           // output to a pipe that nobody reads
  unsigned long file_size_limit = 0;  // bytes, 0 for none
  unsigned long memory_limit = 0;     // bytes of address space, 0 for none
  unsigned long data_limit = 0;       // bytes of data (ulimit -d), 0 for none
  bool terminal = false;              // output to a terminal, as it is written
  /// Where not empty: the run goes under strace, which logs its write, flock
  /// and fsync calls to this file, each after the time it was made (seconds
  /// since the epoch), and makes them fail or signal as |inject| says
  /// (strace's -e inject=, where not empty).
  std::string trace;
  std::string inject;
  std::vector<std::string> arguments;
};

/// True where strace is installed and may trace a program here.
bool can_trace();

/// True where the shell finds |command|.
bool have(const char* command);

/// Runs the built jov-sort in |dir| with its output on a pipe.
RunResult run_jov_sort(const std::string& dir, bool unprivileged = false);
RunResult run_jov_sort(const std::string& dir, const RunOptions& options);

/// A run started in the background, for runs that overlap.
struct Started {
  int pid;
  int output;  // the read end of its output pipe
  int errors;  // the file that holds its standard error
};
Started start_jov_sort(const std::string& dir, const RunOptions& options = {});
RunResult finish_jov_sort(Started started);

#endif  // JOV_SORT_TESTS_FIXTURE_H_
