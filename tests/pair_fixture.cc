#include "pair_fixture.h"

#include <algorithm>
#include <cstring>

#include "fixture.h"
#include "gtest/gtest.h"
#include "hash.h"

ModelPlatform platform;

void put_old_pair(ModelFs& fs) {
  fs.put(SUMMARY, OLD_SUMMARY);
  fs.put(INDEX, OLD_INDEX);
}

namespace {

// A list given a few bytes at a time, so that the new summary file is
// written in several blocks.
class TextSource : public ListSource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  size_t fill(unsigned char* block, size_t room) override {
    size_t size = std::min({room, text_.size() - at_, size_t{7}});
    memcpy(block, text_.data() + at_, size);
    at_ += size;
    return size;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

}  // namespace

bool sort_pair(ModelFs& fs, Fault* fault, bool old_files_held) {
  // What the run did before its commit can neither fail nor stop here.
  int stop_at = fs.stop_at;
  std::set<int> fail_at = fs.fail_at;
  fs.stop_at = 0;
  fs.fail_at.clear();
  Mailbag bag{INDEX, SUMMARY, 0, {}, {}};
  ModelFs::Inode* summary = fs.inode(SUMMARY);
  ModelFs::Inode* index = fs.inode(INDEX);
  EXPECT_TRUE(summary && index);
  if (!summary || !index) return false;
  bool old = summary->data == OLD_SUMMARY;
  EXPECT_TRUE(old || summary->data == NEW_SUMMARY) << summary->data;
  std::string old_summary = summary->data, old_index = index->data;
  File summary_file, index_file;
  fs.open(SUMMARY, false, &summary_file);
  fs.open(INDEX, false, &index_file);
  fs.info(summary_file, &bag.summary_opened);
  fs.info(index_file, &bag.index_opened);
  bag.index_size = old_index.size();
  uint64_t read = old ? old_summary.size() - TRAILER.size() : old_summary.size();
  TextSource list(NEW_LIST);
  // The old files' bytes, mapped or read as a run takes them.
  FileBytes summary_bytes, index_bytes;
  take_bytes(fs, summary_file, HEAD.size(), OLD_LIST.size(), &summary_bytes);
  take_bytes(fs, index_file, 0, old_index.size(), &index_bytes);
  NewPair pair{&bag,
               {old_summary.size(), read, hash_bytes(bytes(old_summary.substr(0, read)))},
               {old_index.size(), old_index.size(), hash_bytes(bytes(old_index))},
               &index_file,
               &summary_file,
               HEAD.size(),
               &list,
               bytes(NEW_INDEX),
               &summary_bytes,
               &index_bytes};
  File held_summary, held_index;
  if (old_files_held) {
    fs.open(SUMMARY, false, &held_summary);
    fs.open(INDEX, false, &held_index);
  }
  fs.commit_start = fs.operations();
  fs.stop_at = stop_at == 0 ? 0 : fs.operations() + stop_at;
  for (int failing : fail_at) fs.fail_at.insert(fs.operations() + failing);
  bool done = commit_pair(fs, platform, pair, fault);
  fs.stop_at = 0;
  fs.fail_at.clear();
  fs.close(&held_summary);
  fs.close(&held_index);
  return done;
}

std::vector<Refused> recover_in(ModelFs& fs, std::vector<Recovered>* recovered, DirectoryLock lock,
                                std::vector<std::string>* directories) {
  std::vector<std::string> names;
  std::vector<Recovered> ignored;
  std::vector<Refused> refused;
  if (fs.list(&names).failed() || !has_leftovers(names)) return refused;
  std::vector<Leftover> runs;
  Fault fault;
  std::vector<std::string> left_alone;
  if (!ready_to_recover(fs, platform, lock, names, &runs, &refused,
                        directories ? directories : &left_alone, &fault)) {
    refused.push_back({INDEX, fault});
    return refused;
  }
  recover(fs, runs, recovered ? recovered : &ignored, &refused);
  return refused;
}

std::string show(const Files& files) {
  std::string text;
  for (const auto& [name, data] : files) text += name + " (" + std::to_string(data.size()) + ") ";
  return text;
}

// A crash at every operation of a sort, or after any of them failed, in
// every state that the disk may then hold, then the next run: its recovery, which may itself crash
// at any of its operations in any state, and the run after that. Every one ends with one whole pair

void stop_sort(Stopped* stopped, const std::function<bool(const std::string&)>& stop) {
  ModelFs count;
  put_old_pair(count);
  Fault ignored;
  ASSERT_TRUE(sort_pair(count, &ignored));
  const std::vector<std::string>& log = count.log();
  auto at = std::find_if(log.begin(), log.end(), stop);
  ASSERT_NE(at, log.end());
  put_old_pair(stopped->fs);
  stopped->fs.stop_at = static_cast<int>(at - log.begin()) + 1 - count.commit_start;
  sort_pair(stopped->fs, &ignored);
  stopped->fs.stop_at = 0;
  for (const auto& [name, data] : stopped->fs.contents()) {
    if (name[0] != '.' || name.ends_with(".rec")) continue;
    stopped->id = name.substr(14, 12);
    (name.starts_with(".SUMMARYA") ? stopped->summary_copy : stopped->index_copy) = name;
  }
}

bool before_commit(const std::string& entry) {
  return entry.starts_with("create ") && entry.ends_with(".rec");
}
bool between_files(const std::string& entry) {
  return entry.ends_with(" " + INDEX) && entry.starts_with("rename");
}
bool after_commit(const std::string& entry) {
  return entry.ends_with(" " + SUMMARY) && entry.starts_with("rename");
}

// One case for each row of the recovery's table, and the hands and crashes
// that lead to each: what stands at every name, what the recovery then
