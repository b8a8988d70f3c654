#include "fixture.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

const std::string PREAMBLE =
    "From the Hub BBS, packet of 2026-12-20\r\n"
    "\r\n"
    "Messages that you selected for download:\r\n"
    "-----------------------------------------\r\n";

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/jov-sort-test.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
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
  for (const auto& entry : snapshot()) unlink((path_ + "/" + entry.first).c_str());
}

std::map<std::string, std::string> TempDir::snapshot() const {
  std::map<std::string, std::string> entries;
  DIR* dir = opendir(path_.c_str());
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    lstat((path_ + "/" + name).c_str(), &st);
    if (S_ISREG(st.st_mode))
      entries[name] = read(name);
    else
      entries[name] = S_ISDIR(st.st_mode) ? "<dir>" : S_ISLNK(st.st_mode) ? "<link>" : "<other>";
  }
  if (dir) closedir(dir);
  return entries;
}

std::string list_line(unsigned number, const std::string& lead, const std::string& from,
                      const std::string& subject) {
  char line[256];
  snprintf(line, sizeof line, "%-5u %-10s From: %-22s Subj: %s\r\n", number, lead.c_str(),
           from.c_str(), subject.c_str());
  return line;
}

std::string index_records(unsigned count) {
  std::string records;
  for (unsigned i = 0; i < count; i++) {
    unsigned char record[12] = {static_cast<unsigned char>(i),
                                static_cast<unsigned char>(i >> 8),
                                0,
                                10,
                                13,
                                26,
                                0xEE,
                                0xEE,
                                'I',
                                'D',
                                'X',
                                0xFF};
    records.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  return records;
}

// The user nobody may not reach the build tree: it runs a copy of the binary
// in a directory of its own that everyone may read.
const char* binary_for(bool unprivileged) {
  if (!unprivileged || geteuid() != 0) return JOV_SORT;
  static TempDir bin;
  static std::string copy = bin.path() + "/jov-sort";
  if (access(copy.c_str(), X_OK) != 0) {
    chmod(bin.path().c_str(), 0755);
    std::string command = std::string("cp '") + JOV_SORT + "' '" + copy + "'";
    if (system(command.c_str()) != 0) throw std::runtime_error("cannot copy the binary");
  }
  return copy.c_str();
}

RunResult run_jov_sort(const std::string& dir, bool unprivileged) {
  const char* binary = binary_for(unprivileged);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    const gid_t nobody = 65534;
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
      _exit(127);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(binary, "jov-sort", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  RunResult result{"", -1};
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
