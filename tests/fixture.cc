/*
 * Gives each test a scratch directory and runs the program in a forked child whose output comes
 * back through descriptors. The child applies the run options in a fixed order between fork and
 * exec, so none of them touch the test process itself. A start must be matched by one finish,
 * which drains the output, reaps the child and closes both descriptors. Whatever fails in the
 * child before the exec ends it with status 127.
 */
#include "fixture.h"

#include <dirent.h>
#include <grp.h>
#include <linux/magic.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "console.h"

TempDir::TempDir(const std::string& base) {
  const char* tmpdir = getenv("TMPDIR");
  std::string pattern = (base.empty() ? std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") : base) +
                        "/jov-sort-test.XXXXXX";
  // mkdtemp() fills in the X's in place, so afterwards the pattern is the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Permissions come back first, since rm cannot empty a directory that a test made unwritable.
  std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void TempDir::write(const std::string& name, const std::string& contents) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void TempDir::clear() const {
  // The snapshot is complete before the first unlink, so the directory does not change while it is
  // being read.
  for (const auto& entry : snapshot()) unlink((path_ + "/" + entry.first).c_str());
}

std::map<std::string, std::string> TempDir::snapshot() const {
  std::map<std::string, std::string> entries;
  DIR* dir = opendir(path_.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat() does not follow a link, so a link shows as itself even where its target is missing.
    lstat((path_ + "/" + name).c_str(), &st);
    if (S_ISREG(st.st_mode))
      entries[name] = read(name);
    else
      entries[name] = S_ISDIR(st.st_mode) ? "<dir>" : S_ISLNK(st.st_mode) ? "<link>" : "<other>";
  }
  if (dir) closedir(dir);
  return entries;
}

std::string tmpfs_directory() {
  const char* tmpdir = getenv("TMPDIR");
  for (const char* candidate : {tmpdir && *tmpdir ? tmpdir : "/tmp", "/dev/shm"}) {
    struct statfs fs {};
    if (statfs(candidate, &fs) == 0 && fs.f_type == TMPFS_MAGIC && access(candidate, W_OK) == 0)
      return candidate;
  }
  return "";
}

// The user nobody may not reach the build tree: it runs a copy of the binary
// in a directory of its own that everyone may read.
const char* binary_for(bool unprivileged) {
  if (!unprivileged || geteuid() != 0) return JOV_SORT;
  // Made on the first call that gets here and kept until the test process exits, so later calls
  // find the copy and skip the block below.
  static TempDir bin;
  static std::string copy = bin.path() + "/jov-sort";
  if (access(copy.c_str(), X_OK) != 0) {
    // mkdtemp() makes the directory with mode 0700, which would shut the other user out.
    chmod(bin.path().c_str(), 0755);
    std::string command = std::string("cp '") + JOV_SORT + "' '" + copy + "'";
    if (system(command.c_str()) != 0) throw std::runtime_error("cannot copy the binary");
  }
  return copy.c_str();
}

Started start_jov_sort(const std::string& dir, const RunOptions& options) {
  const char* binary = binary_for(options.unprivileged);
  int out[2];
  if (options.terminal) {
    // A terminal that passes every byte as it is, so that the output reads
    // as it would from a pipe.
    termios raw{};
    cfmakeraw(&raw);
    // The master side takes the place of a pipe's read end and the slave that of its write end, so
    // the code below serves both.
    if (openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0)
      throw std::runtime_error("openpty failed");
  } else if (pipe(out) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A file in memory never fills up as a pipe would, so the run cannot block on its errors while
  // only its output is being read.
  int errors = memfd_create("jov-sort-errors", MFD_CLOEXEC);
  if (errors < 0) throw std::runtime_error("memfd_create failed");
  if (options.output_gone) signal(SIGPIPE, SIG_IGN);  // for the test, not for the run
  pid_t pid = fork();
  if (pid == 0) {
    // An ignored signal stays ignored across fork and exec, so the default is put back for the
    // run.
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    if (options.output_gone) {
      int gone[2];
      if (pipe(gone) != 0) _exit(127);
      // With no reader left, a write to this pipe raises SIGPIPE or fails with EPIPE.
      close(gone[0]);
      dup2(gone[1], STDOUT_FILENO);
      close(gone[1]);
    }
    if (options.close_input) close(STDIN_FILENO);
    if (options.close_output)
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) close(fd);
    const gid_t nobody = 65534;
    gid_t group = options.group;
    // The user changes last, because without root the groups could no longer be set. Group 100
    // gives the list {100} and the group 100; group 0 gives an empty list and the group nobody.
    if (options.unprivileged && geteuid() == 0 &&
        (setgroups(group ? 1 : 0, &group) != 0 || setgid(group ? group : nobody) != 0 ||
         setuid(nobody) != 0))
      _exit(127);
    for (auto [resource, limit] :
         {std::pair{RLIMIT_FSIZE, options.file_size_limit},
          std::pair{RLIMIT_AS, options.memory_limit}, std::pair{RLIMIT_DATA, options.data_limit}}) {
      rlimit bound{limit, limit};
      if (limit != 0 && setrlimit(resource, &bound) != 0) _exit(127);
    }
    // Entered after the change of user, so the directory's permissions are tested against that
    // user.
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<const char*> argv{"jov-sort"};
    if (!options.trace.empty()) {
      // LeakSanitizer cannot run under strace.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      argv = {
          "strace", "-qq", "-ttt", "-o", options.trace.c_str(), "-e", "trace=write,flock,fsync"};
      if (!options.inject.empty()) argv.insert(argv.end(), {"-e", options.inject.c_str()});
      argv.push_back(binary);
    }
    for (const std::string& argument : options.arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    if (options.trace.empty())
      execv(binary, const_cast<char**>(argv.data()));
    else
      execvp("strace", const_cast<char**>(argv.data()));
    fprintf(stderr, "cannot start %s: %s\n", binary, strerror(errno));
    // Unlike exit(), _exit() runs no static destructors, which here would delete the copied binary
    // that the parent still uses.
    _exit(127);
  }
  // While the parent held this end open, the read in finish_jov_sort() would never see the end of
  // the output.
  close(out[1]);
  return {pid, out[0], errors};
}

bool can_trace() {
  return system("strace -qq -o /dev/null true > /dev/null 2>&1") == 0;
}

bool have(const char* command) {
  return system((std::string("command -v ") + command + " > /dev/null 2>&1").c_str()) == 0;
}

RunResult finish_jov_sort(Started started) {
  RunResult result{"", -1, ""};
  char buffer[4096];
  // Output is drained before the wait: a run that filled the pipe would block and never exit.
  ssize_t got;
  while ((got = read(started.output, buffer, sizeof buffer)) > 0) result.output.append(buffer, got);
  close(started.output);
  int status = 0;
  waitpid(started.pid, &status, 0);
  // An exit with 9 gives 9, while death by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child wrote through a duplicate that shares this file offset, so it now stands behind the
  // last byte written.
  lseek(started.errors, 0, SEEK_SET);
  while ((got = read(started.errors, buffer, sizeof buffer)) > 0) result.errors.append(buffer, got);
  close(started.errors);
  // A sanitizer's report, for one, must still be seen.
  fputs(result.errors.c_str(), stderr);
  return result;
}

RunResult run_jov_sort(const std::string& dir, const RunOptions& options) {
  return finish_jov_sort(start_jov_sort(dir, options));
}

RunResult run_jov_sort(const std::string& dir, bool unprivileged) {
  RunOptions options;
  options.unprivileged = unprivileged;
  return run_jov_sort(dir, options);
}

void write_mailbag(const TempDir& dir, unsigned count, const std::string& trailer) {
  dir.write("MAILAIDX.JOV", index_records(count));
  dir.write("SUMMARYA.JOV", PREAMBLE + reversed_list(count) + trailer);
}
