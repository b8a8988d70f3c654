// Helpers for tests that put a mailbag in a fresh directory and run jov-sort
// on it.
#ifndef JOV_SORT_TESTS_FIXTURE_H_
#define JOV_SORT_TESTS_FIXTURE_H_

#include <map>
#include <string>

/// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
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

/// A list line as the rewriting pass writes it, untrimmed: "%-5u %-10s From:
/// %-22s Subj: %s" and CR LF.
std::string list_line(unsigned number, const std::string& lead, const std::string& from,
                      const std::string& subject);

/// A preamble that ends with the marker line and the line after it.
extern const std::string PREAMBLE;

/// |count| IndexRecords whose bytes tell them apart.
std::string index_records(unsigned count);

struct RunResult {
  std::string output;
  int status;  // the exit status, or 128 + the signal that ended it
};

/// Runs the built jov-sort in |dir| with its output on a pipe; as the user
/// nobody where |unprivileged| and the tests run as root, so that file
/// permissions hold for it.
RunResult run_jov_sort(const std::string& dir, bool unprivileged = false);

#endif  // JOV_SORT_TESTS_FIXTURE_H_
