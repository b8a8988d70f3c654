/*
 * Turns a sort's record into file names and gathers such names back into runs; it works on strings
 * alone and opens no file. On the way out, record_name() and marker_name() share record_text(),
 * which puts the same four file identities behind either file's name. On the way in,
 * find_leftovers() checks the fixed-width front of a name, hands the rest to parse_record(), and
 * merges what it accepts by run id. Writer and reader must change together, since a parsed record
 * counts only if writing it again gives the very same name.
 */
#include "record.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "bytes.h"
#include "mailbag.h"

namespace {

constexpr size_t NAME_SIZE = 12;
constexpr size_t ID_SIZE = 12;
constexpr size_t LETTER = 4;          // the mailbag letter in an index file's name
constexpr size_t SUMMARY_LETTER = 7;  // and in a summary file's name
// Offsets into ".NAME.ID" and what follows: a dot, 12 bytes of name and a dot put the id at 14,
// and its 12 digits put the rest at 26.
constexpr size_t ID_AT = 1 + NAME_SIZE + 1;
constexpr size_t REST_AT = ID_AT + ID_SIZE;  // ".new", ".old", ".run" or the record
constexpr char NEW_SUFFIX[] = ".new";
constexpr char OLD_SUFFIX[] = ".old";
constexpr char RECORD_SUFFIX[] = ".run";
constexpr char MARKER_SUFFIX[] = ".rec";

// Small letters only, as PRIx64 writes them. Signs, blanks and "0x", which strtoull() would take,
// are refused here.
bool is_hex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Both names must have passed their name checks first, for the letters are indexed without a look
// at the length.
bool same_letter(const std::string& index, const std::string& summary) {
  return fold(static_cast<unsigned char>(index[LETTER])) ==
         fold(static_cast<unsigned char>(summary[SUMMARY_LETTER]));
}

// The index file that a summary file pairs with, in the summary's case.
std::string index_for(const std::string& summary) {
  char name[NAME_SIZE + 2];
  // Only "summary" wholly in small letters gives a small name; mixed case gives capitals. The
  // letter itself is kept: "summaryb.jov" gives "mailbidx.jov".
  bool small = summary.compare(0, 7, "summary") == 0;
  snprintf(name, sizeof name, small ? "mail%cidx.jov" : "MAIL%cIDX.JOV", summary[SUMMARY_LETTER]);
  return name;
}

std::string id_text(const FileId& file, bool with_hashed) {
  // The longest text is three numbers of 16 digits and two dashes, 50 characters and the final
  // NUL.
  char text[64];
  if (with_hashed)
    snprintf(text, sizeof text, "%" PRIx64 "-%" PRIx64 "-%" PRIx64, file.size, file.hashed,
             file.hash);
  else
    snprintf(text, sizeof text, "%" PRIx64 "-%" PRIx64, file.size, file.hash);
  return text;
}

// Reads "S-H-H" or "S-H" back; the caller checks that the name is written
// exactly as record_name() would write it.
bool parse_id(const std::string& text, bool with_hashed, FileId* file) {
  std::vector<uint64_t> numbers;
  size_t at = 0;
  for (;;) {
    size_t dash = text.find('-', at);
    std::string part = text.substr(at, dash == std::string::npos ? std::string::npos : dash - at);
    // Sixteen digits are 64 bits, so strtoull() cannot overflow. An empty part, as after a
    // trailing dash, fails is_hex().
    if (!is_hex(part) || part.size() > 16) return false;
    numbers.push_back(strtoull(part.c_str(), nullptr, 16));
    if (dash == std::string::npos) break;
    at = dash + 1;
  }
  if (numbers.size() != (with_hashed ? 3U : 2U)) return false;
  file->size = numbers[0];
  // The short form stands for a file hashed whole: "1f4-ab" gives size 500 and hashed 500, where
  // "1f4-1f0-ab" gives hashed 496.
  file->hashed = with_hashed ? numbers[1] : numbers[0];
  file->hash = numbers.back();
  return true;
}

// The record that |name|, whose own file is |target|, carries after the
// run's id; false where it is not one.
bool parse_record(const std::string& name, const std::string& target, const std::string& id,
                  Record* record) {
  std::string rest = name.substr(REST_AT);
  // ".run" and ".rec" are both four characters, so one cut serves either; which of them stands
  // there is settled by the comparison at the end.
  size_t suffix = sizeof RECORD_SUFFIX - 1;
  if (rest.size() < 1 + NAME_SIZE + suffix || rest[0] != '.') return false;
  // Taken by its width, not up to the next dot, since the name has a dot of its own.
  std::string other = rest.substr(1, NAME_SIZE);
  std::vector<std::string> fields;
  // What is left is the identities, each with its leading dot: ".5-4-a.6-b.7-c.8-d" splits into
  // four fields.
  std::string ids = rest.substr(1 + NAME_SIZE, rest.size() - 1 - NAME_SIZE - suffix);
  for (size_t at = 0; at < ids.size();) {
    if (ids[at] != '.') return false;
    size_t next = ids.find('.', at + 1);
    fields.push_back(
        ids.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? ids.size() : next;
  }
  bool own_is_index = is_index_name(target);
  // |*record| is filled before the checks, so it means something only when the result is true.
  record->id = id;
  record->index = own_is_index ? target : other;
  record->summary = own_is_index ? other : target;
  if (fields.size() != 4 || !is_index_name(record->index) || !is_summary_name(record->summary) ||
      !same_letter(record->index, record->summary) ||
      !parse_id(fields[0], true, &record->old_summary) ||
      !parse_id(fields[1], false, &record->new_summary) ||
      !parse_id(fields[2], false, &record->old_index) ||
      !parse_id(fields[3], false, &record->new_index))
    return false;
  // Writing the record again refuses other spellings of the same values, such as a leading zero,
  // and a wrong suffix. A marker is named after the summary file alone, so an index file's name is
  // never compared with one.
  return record_name(*record, target) == name || (!own_is_index && marker_name(*record) == name);
}

}  // namespace

bool is_summary_name(const std::string& name) {
  return name.size() == NAME_SIZE && name_matches(name.c_str(), "SUMMARY?.JOV", true);
}

bool is_index_name(const std::string& name) {
  return name.size() == NAME_SIZE && name_matches(name.c_str(), "MAIL?IDX.JOV", true);
}

std::string new_file_name(const std::string& target, const std::string& id) {
  return "." + target + "." + id + NEW_SUFFIX;
}

namespace {

std::string record_text(const Record& record, const std::string& target, const char* suffix) {
  // The identities keep one order whichever file is the target, so both names of a run parse to
  // equal records. At its longest the name has 196 bytes, within the 255 that Linux file systems
  // commonly allow.
  const std::string& other = target == record.index ? record.summary : record.index;
  return "." + target + "." + record.id + "." + other + "." + id_text(record.old_summary, true) +
         "." + id_text(record.new_summary, false) + "." + id_text(record.old_index, false) + "." +
         id_text(record.new_index, false) + suffix;
}

}  // namespace

std::string record_name(const Record& record, const std::string& target) {
  return record_text(record, target, RECORD_SUFFIX);
}

std::string marker_name(const Record& record) {
  return record_text(record, record.summary, MARKER_SUFFIX);
}

// The random part keeps a name planted beside the mailbag from being taken
// for one of the run's own.
std::string random_id() {
  uint64_t random = 0;
  // GRND_NONBLOCK makes the call fail rather than wait where the system has no randomness ready;
  // the clock, the process id and a counter then serve, the counter setting apart calls within one
  // clock reading.
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    static uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    random =
        (static_cast<uint64_t>(now.tv_nsec) ^ static_cast<uint64_t>(getpid()) << 32 ^ ++counter) *
        0x9E3779B97F4A7C15ULL;
  }
  char id[ID_SIZE + 1];
  // Padded with zeros to 12 digits, for find_leftovers() takes the id by its width.
  snprintf(id, sizeof id, "%012" PRIx64, static_cast<uint64_t>(random & 0xFFFFFFFFFFFFULL));
  return id;
}

std::vector<Leftover> find_leftovers(const std::vector<std::string>& names) {
  std::map<std::string, Leftover> runs;
  for (const std::string& name : names) {
    // At least 30 bytes: the front of 26 and a suffix of four. This keeps every fixed offset below
    // within the name.
    if (name.size() < REST_AT + 4 || name[0] != '.' || name[ID_AT - 1] != '.') continue;
    std::string target = name.substr(1, NAME_SIZE);
    std::string id = name.substr(ID_AT, ID_SIZE);
    if (!(is_index_name(target) || is_summary_name(target)) || !is_hex(id) || id.size() != ID_SIZE)
      continue;
    std::string rest = name.substr(REST_AT);
    Record record;
    bool fresh = rest == NEW_SUFFIX;
    bool legacy = rest == OLD_SUFFIX || (rest == RECORD_SUFFIX && is_index_name(target));
    bool recorded = !fresh && !legacy && parse_record(name, target, id, &record);
    if (!fresh && !legacy && !recorded) continue;
    Leftover& run = runs[id];
    run.id = id;
    run.names.push_back(name);
    run.legacy = run.legacy || legacy;
    if (recorded) {
      // Compared before |record| is replaced, and once set it stays, even if a later name agrees
      // with the last one.
      run.torn = run.torn || (run.recorded && !(run.record == record));
      run.recorded = true;
      run.record = record;
    }
    // The index file the run concerned: as its record names it, else as an
    // index file's own name of the run does, else as the summary file's
    // name implies.
    if (recorded)
      run.index = record.index;
    else if (!run.recorded && is_index_name(target))
      run.index = target;
    else if (run.index.empty())
      run.index = index_for(target);
  }
  std::vector<Leftover> found;
  found.reserve(runs.size());
  for (auto& [id, run] : runs) {
    // Sorted here, and the map goes by id, so the order in which the directory was listed does not
    // show in either.
    std::sort(run.names.begin(), run.names.end());
    found.push_back(std::move(run));
  }
  return found;
}
