// Whole runs, from the arguments and the directory search to the commit,
// on the model of the file system and the platform. This test is linked
// with the code above the seam and without the POSIX side: a call to the
// system that went around the seam would not be there to see. Each exit
// status is reached once, and where the same directory can be made for
// real, the built jov-sort must print, end and leave what the model run
// did, byte for byte.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "driver.h"
#include "fixture.h"
#include "gtest/gtest.h"
#include "model_fs.h"

namespace {

using Files = std::map<std::string, std::string>;

struct Outcome {
  int status = 0;
  std::string output;
  std::string errors;
  Files files;
};

Files mailbag(unsigned count, const std::string& index_tail = "") {
  return {{"MAILAIDX.JOV", index_records(count) + index_tail},
          {"SUMMARYA.JOV", PREAMBLE + reversed_list(count)}};
}

Outcome run_on_model(const Files& files, std::vector<std::string> arguments,
                     const std::function<void(ModelFs&, ModelPlatform&)>& setup) {
  ModelFs fs;
  ModelPlatform platform;
  for (const auto& [name, data] : files) fs.put(name, data);
  if (setup) setup(fs, platform);
  arguments.insert(arguments.begin(), "jov-sort");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Outcome outcome;
  outcome.status = jov_sort(static_cast<int>(arguments.size()), argv.data(), fs, platform);
  outcome.output = platform.out;
  outcome.errors = platform.err;
  outcome.files = fs.contents();
  EXPECT_FALSE(platform.held) << "the signals are let go before the run ends";
  return outcome;
}

Outcome run_for_real(const Files& files, const std::vector<std::string>& arguments) {
  TempDir dir;
  for (const auto& [name, data] : files) dir.write(name, data);
  RunOptions options;
  options.arguments = arguments;
  RunResult result = run_jov_sort(dir.path(), options);
  return {result.status, result.output, result.errors, dir.snapshot()};
}

std::string message(Failure failure) {
  return FAILURES[static_cast<int>(failure)].message;
}

std::string formatted(const std::string& format, const char* a, const char* b = "") {
  char text[512];
  snprintf(text, sizeof text, format.c_str(), a, b);
  return text;
}

TEST(WholeRun, EveryStatusOnTheModel) {
  const std::string head = BANNER + count_line("MAILAIDX.JOV", 30);
  std::string one_line_short = PREAMBLE + reversed_list(30);
  one_line_short.resize(one_line_short.rfind("1    "));
  std::string bad_line = PREAMBLE + reversed_list(30);
  bad_line[PREAMBLE.size()] = 'x';  // the first list line's number
  struct Case {
    const char* name;
    Files files;
    std::vector<std::string> arguments;
    std::function<void(ModelFs&, ModelPlatform&)> setup;
    int status;
    std::string output;   // for a case the built jov-sort cannot be given: else compared to it
    bool sorted = false;  // the files left are the sorted pair, else as they were
  };
  Files sorted_files = run_for_real(mailbag(30), {}).files;
  // What a run of 30 records says up to its commit: all but the dot its
  // rewriting pass adds.
  std::string head_sorted = success_output("MAILAIDX.JOV", 30);
  head_sorted.pop_back();
  const Case cases[] = {
      {"a mailbag sorted", mailbag(30), {}, nullptr, 0, "", true},
      {"no index file", {{"SUMMARYA.JOV", PREAMBLE}}, {}, nullptr, 1, ""},
      {"no summary file", {{"MAILAIDX.JOV", index_records(3)}}, {}, nullptr, 2, ""},
      {"no records",
       {{"MAILAIDX.JOV", ""}, {"SUMMARYA.JOV", PREAMBLE}},
       {},
       nullptr,
       3,
       BANNER + count_line("MAILAIDX.JOV", 0) +
           "Insufficient Heap Space - Only 1048575 Bytes Available\n"},
      {"an index file that cannot be opened",
       mailbag(30),
       {},
       [](ModelFs& fs, ModelPlatform&) { fs.unopenable.insert("MAILAIDX.JOV"); },
       4,
       head + formatted(message(Failure::INDEX_OPEN), "MAILAIDX.JOV")},
      {"a summary file that nobody may write",
       mailbag(30),
       {},
       [](ModelFs& fs, ModelPlatform&) { fs.inode("SUMMARYA.JOV")->mode = 0444; },
       5,
       head + formatted(message(Failure::SUMMARY_OPEN), "SUMMARYA.JOV")},
      {"a list a line short",
       {{"MAILAIDX.JOV", index_records(30)}, {"SUMMARYA.JOV", one_line_short}},
       {},
       nullptr,
       6,
       ""},
      {"an index cut inside a record", mailbag(30, "cut"), {}, nullptr, 7, ""},
      {"a bad list line",
       {{"MAILAIDX.JOV", index_records(30)}, {"SUMMARYA.JOV", bad_line}},
       {},
       nullptr,
       8,
       ""},
      {"a stopped run of 1.2.0 beside the mailbag",
       [] {
         Files files = mailbag(30);
         files[".MAILAIDX.JOV.0123456789ab.old"] = "an old index";
         return files;
       }(),
       {},
       nullptr,
       9,
       ""},
      {"a directory that takes no new name",
       mailbag(30),
       {},
       [](ModelFs& fs, ModelPlatform&) { fs.append_only = true; },
       9,
       head_sorted + formatted(message(Failure::REWRITE), "SUMMARYA.JOV", strerror(EPERM))},
      {"another run keeps the directory",
       mailbag(30),
       {},
       [](ModelFs& fs, ModelPlatform&) { fs.locked_by_other = true; },
       10,
       BANNER + std::string(WAITING) + count_line("MAILAIDX.JOV", 30) +
           formatted(message(Failure::IN_USE), "MAILAIDX.JOV")},
      {"an unknown option", mailbag(30), {"-n"}, nullptr, 64, ""},
      {"more records than the module sorts", mailbag(15001), {}, nullptr, 86, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome model = run_on_model(c.files, c.arguments, c.setup);
    EXPECT_EQ(model.status, c.status);
    EXPECT_EQ(model.files, c.sorted ? sorted_files : c.files);
    if (!c.output.empty()) {
      EXPECT_EQ(model.output, c.output);
      continue;
    }
    Outcome real = run_for_real(c.files, c.arguments);
    EXPECT_EQ(real.status, c.status);
    EXPECT_EQ(model.output, real.output);
    EXPECT_EQ(model.errors, real.errors);
    EXPECT_EQ(model.files, real.files);
  }
}

}  // namespace
