// Reads a directory's names as a stopped run's hidden names, and checks what
// must hold of the runs they are grouped into. Anyone who may write the
// directory can name a file there, so no list of names may crash the reader,
// make it take a name for a run's that no run would write, or group the
// same names otherwise when the directory lists them in another order.
//
// Input: the directory's names, each ended by a line feed or a NUL.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "names.h"
#include "run_record.h"

namespace {

constexpr size_t NAME_SIZE = 12;
constexpr size_t ID_AT = 1 + NAME_SIZE + 1;  // after ".NAME."
constexpr size_t ID_SIZE = 12;

bool is_id(const std::string& id) {
  return id.size() == ID_SIZE && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A directory holds a name once, and none empty.
std::vector<std::string> directory_names(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  std::set<std::string> listed;
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  for (size_t at = 0; at <= size; at++) {
    if (at < size && text[at] != '\n' && text[at] != '\0') continue;
    std::string name(text + start, at - start);
    start = at + 1;
    if (!name.empty() && listed.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

// The names a run makes from its record must read back as that record, and
// as one run, whole: the recovery finds the record under whichever of them
// the run left.
void check_names_made(const RunRecord& record) {
  std::vector<std::string> made = {
      new_file_name(record.index, record.id), new_file_name(record.summary, record.id),
      record_name(record, record.index), record_name(record, record.summary), marker_name(record)};
  std::vector<Leftover> again = find_leftovers(made);
  CHECK(again.size() == 1);
  CHECK(again[0].recorded && !again[0].torn && !again[0].legacy);
  CHECK(again[0].record == record);
  CHECK(again[0].index == record.index);
  std::sort(made.begin(), made.end());
  CHECK(again[0].names == made);
}

// A run against what each of its names tells alone: the reader only groups
// them, so what one name means must not hang on the others beside it.
void check_run(const Leftover& run, const std::set<std::string>& listed,
               std::set<std::string>* taken) {
  CHECK(is_id(run.id));
  CHECK(!run.names.empty());
  CHECK(std::is_sorted(run.names.begin(), run.names.end()));
  std::vector<RunRecord> records;
  bool legacy = false;
  std::set<std::string> told_by_index, told_by_summary;  // the index each name gives alone
  for (const std::string& name : run.names) {
    CHECK(listed.count(name) == 1);
    CHECK(taken->insert(name).second);
    CHECK(name.compare(ID_AT, ID_SIZE, run.id) == 0);
    std::vector<Leftover> alone = find_leftovers({name});
    CHECK(alone.size() == 1);
    const Leftover& own = alone[0];
    CHECK(own.id == run.id && own.names == std::vector<std::string>{name} && !own.torn);
    std::string target = name.substr(1, NAME_SIZE);
    if (own.recorded) {
      const RunRecord& record = own.record;
      CHECK(!own.legacy);
      CHECK(record.id == run.id);
      CHECK(is_index_name(record.index) && is_summary_name(record.summary));
      CHECK(target == record.index || target == record.summary);
      CHECK(record_name(record, target) == name || marker_name(record) == name);
      CHECK(own.index == record.index);
      records.push_back(record);
    } else if (!own.legacy) {
      CHECK(new_file_name(target, run.id) == name);
    }
    legacy = legacy || own.legacy;
    (is_index_name(target) ? told_by_index : told_by_summary).insert(own.index);
  }
  CHECK(run.legacy == legacy);
  CHECK(run.recorded == !records.empty());
  if (!run.recorded) {
    CHECK(!run.torn);
    // An index file's own name tells the run's index file before a summary
    // file's name can.
    CHECK((told_by_index.empty() ? told_by_summary : told_by_index).count(run.index) == 1);
    return;
  }
  CHECK(is_index_name(run.record.index) && is_summary_name(run.record.summary));
  CHECK(run.record.id == run.id);
  CHECK(std::find(records.begin(), records.end(), run.record) != records.end());
  bool differ = std::any_of(records.begin(), records.end(),
                            [&](const RunRecord& record) { return !(record == records[0]); });
  CHECK(run.torn == differ);
  CHECK(run.index == run.record.index);
  check_names_made(run.record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> names = directory_names(data, size);
  std::set<std::string> listed(names.begin(), names.end());
  std::vector<Leftover> runs = find_leftovers(names);
  std::set<std::string> taken;
  for (const Leftover& run : runs) check_run(run, listed, &taken);
  for (const std::string& name : names)
    if (taken.count(name) == 0) CHECK(find_leftovers({name}).empty());

  // The directory lists its names in any order. Which of a torn run's
  // records is kept, and which index file a run tells where its names tell
  // more than one, may follow the order: the recovery refuses the first,
  // and no run of jov-sort names the files of two mailbags with one id.
  std::vector<Leftover> reread = find_leftovers({names.rbegin(), names.rend()});
  CHECK(reread.size() == runs.size());
  for (size_t i = 0; i < runs.size(); i++) {
    const Leftover& a = runs[i];
    const Leftover& b = reread[i];
    CHECK(a.id == b.id && a.names == b.names);
    CHECK(a.recorded == b.recorded && a.torn == b.torn && a.legacy == b.legacy);
    if (!a.torn) CHECK(a.record == b.record);
  }
  return 0;
}
