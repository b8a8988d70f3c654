/*
 * Keeps what is known of a run in file names alone: a record's name carries the run's id, both
 * files' names, and the sizes and hashes of their old and new contents. find_leftovers reads such
 * names back and groups them by id, and what_holds compares a file with those sizes and hashes to
 * tell which contents it has. Writing and parsing share one fixed layout, so a change to either
 * must be made in both.
 */
#include "run_record.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "hash.h"
#include "names.h"

namespace {

constexpr size_t ID_SIZE = 12;
constexpr size_t READ_BLOCK = 65536;
// A dot, the file's own name and another dot come before the id. The offsets rely on that name
// being exactly NAME_SIZE long.
constexpr size_t ID_AT = 1 + NAME_SIZE + 1;
constexpr size_t REST_AT = ID_AT + ID_SIZE;  // ".new", ".old", ".run" or the record
constexpr char NEW_SUFFIX[] = ".new";
constexpr char OLD_SUFFIX[] = ".old";
constexpr char RECORD_SUFFIX[] = ".run";
constexpr char MARKER_SUFFIX[] = ".rec";

bool is_hex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Three numbers of up to 16 digits, two dashes and the NUL take at most 51 of the 64 bytes. The
// short form leaves out |hashed|, which parse_id then sets to the size: "1f-a" reads back as size
// 31, hashed 31, hash 10.
std::string id_text(const FileId& file, bool with_hashed) {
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
    // Sixteen hex digits make 64 bits, so the conversion below cannot overflow.
    if (!is_hex(part) || part.size() > 16) return false;
    numbers.push_back(strtoull(part.c_str(), nullptr, 16));
    if (dash == std::string::npos) break;
    at = dash + 1;
  }
  if (numbers.size() != (with_hashed ? 3U : 2U)) return false;
  file->size = numbers[0];
  file->hashed = with_hashed ? numbers[1] : numbers[0];
  file->hash = numbers.back();
  return true;
}

// The record that |name|, whose own file is |target|, carries after the
// run's id; false where it is not one.
bool parse_record(const std::string& name, const std::string& target, const std::string& id,
                  RunRecord* record) {
  std::string rest = name.substr(REST_AT);
  size_t suffix = sizeof RECORD_SUFFIX - 1;
  if (rest.size() < 1 + NAME_SIZE + suffix || rest[0] != '.') return false;
  std::string other = rest.substr(1, NAME_SIZE);
  std::vector<std::string> fields;
  // What lies between the other file's name and the suffix is the four ids, each led by a dot.
  // ".run" and ".rec" are equally long, so one length serves both; the comparison at the end
  // settles which it is.
  std::string ids = rest.substr(1 + NAME_SIZE, rest.size() - 1 - NAME_SIZE - suffix);
  for (size_t at = 0; at < ids.size();) {
    if (ids[at] != '.') return false;
    size_t next = ids.find('.', at + 1);
    fields.push_back(
        ids.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? ids.size() : next;
  }
  bool own_is_index = is_index_name(target);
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
  // Writing the record out again rejects what the parsing let through, such as a leading zero
  // ("01f" for "1f") or another suffix. The marker form is accepted under the summary file's name
  // only.
  return record_name(*record, target) == name || (!own_is_index && marker_name(*record) == name);
}

}  // namespace

std::string new_file_name(const std::string& target, const std::string& id) {
  return "." + target + "." + id + NEW_SUFFIX;
}

namespace {

std::string record_text(const RunRecord& record, const std::string& target, const char* suffix) {
  const std::string& other = target == record.index ? record.summary : record.index;
  return "." + target + "." + record.id + "." + other + "." + id_text(record.old_summary, true) +
         "." + id_text(record.new_summary, false) + "." + id_text(record.old_index, false) + "." +
         id_text(record.new_index, false) + suffix;
}

}  // namespace

std::string record_name(const RunRecord& record, const std::string& target) {
  return record_text(record, target, RECORD_SUFFIX);
}

std::string marker_name(const RunRecord& record) {
  return record_text(record, record.summary, MARKER_SUFFIX);
}

// The random part keeps a name planted beside the mailbag from being taken
// for one of the run's own.
std::string run_id(uint64_t random_bits) {
  // The mask leaves 48 bits, at most 12 hex digits, and zeros fill shorter values: 31 gives
  // "00000000001f". find_leftovers cuts the id out by position, so its length must not vary.
  char id[ID_SIZE + 1];
  snprintf(id, sizeof id, "%012" PRIx64, static_cast<uint64_t>(random_bits & 0xFFFFFFFFFFFFULL));
  return id;
}

std::vector<Leftover> find_leftovers(const std::vector<std::string>& names) {
  std::map<std::string, Leftover> runs;
  for (const std::string& name : names) {
    if (name.size() < REST_AT + 4 || name[0] != '.' || name[ID_AT - 1] != '.') continue;
    std::string target = name.substr(1, NAME_SIZE);
    std::string id = name.substr(ID_AT, ID_SIZE);
    if (!(is_index_name(target) || is_summary_name(target)) || !is_hex(id) || id.size() != ID_SIZE)
      continue;
    std::string rest = name.substr(REST_AT);
    RunRecord record;
    bool fresh = rest == NEW_SUFFIX;
    // A bare ".run" counts only under an index file's name; under a summary file's it goes on to
    // parse_record, which turns it down as too short.
    bool legacy = rest == OLD_SUFFIX || (rest == RECORD_SUFFIX && is_index_name(target));
    bool recorded = !fresh && !legacy && parse_record(name, target, id, &record);
    if (!fresh && !legacy && !recorded) continue;
    Leftover& run = runs[id];
    run.id = id;
    run.names.push_back(name);
    run.legacy = run.legacy || legacy;
    if (recorded) {
      // All records of one run must agree. One that differs from the record before it marks the
      // run torn for good.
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
      run.index = index_name_for(target);
  }
  // The map yields runs in order of id, and each run's names are sorted, so neither order depends
  // on that of |names|.
  std::vector<Leftover> found;
  found.reserve(runs.size());
  for (auto& [id, run] : runs) {
    std::sort(run.names.begin(), run.names.end());
    found.push_back(std::move(run));
  }
  return found;
}

// |old| may be null, and the answer is then never OLD. Contents that pass for both count as OLD,
// which is tested first.
Holding what_holds(FileSystem& fs, const std::string& name, const FileId* old,
                   const FileId& fresh) {
  Holding at;
  if (Error error = fs.info(name, &at.info); error.failed()) {
    at.held = error.is(ENOENT) ? Held::ABSENT : Held::UNREADABLE;
    at.error = error;
    return at;
  }
  uint64_t size = at.info.size;
  bool may_be_old = old && size == old->size;
  at.held = Held::OTHER;
  if (!at.info.is_regular() || (!may_be_old && size != fresh.size)) return at;
  File file;
  if (Error error = fs.open(name, false, &file); error.failed()) {
    at.held = Held::UNREADABLE;
    at.error = error;
    return at;
  }
  // One running hash serves both tests: its value at old->hashed covers the old prefix, its value
  // at the end the whole file. Reads are cut so that one ends exactly there: for a prefix of
  // 100000 bytes, full reads take 65536 and then 34464.
  ContentHash hash;
  uint64_t prefix_hash = 0;
  unsigned char block[READ_BLOCK];
  uint64_t done = 0;
  for (;;) {
    // Taken before the read, so that it also works for a prefix of 0 bytes and for one that ends
    // with the file, where the next read gives nothing and leaves the loop.
    if (may_be_old && done == old->hashed) prefix_hash = hash.value();
    size_t want = READ_BLOCK;
    if (may_be_old && done < old->hashed)
      want = static_cast<size_t>(std::min<uint64_t>(want, old->hashed - done));
    size_t got = 0;
    if (Error error = fs.read_at(file, done, block, want, &got); error.failed()) {
      at.held = Held::UNREADABLE;
      at.error = error;
      return at;
    }
    if (got == 0) break;
    hash.add(Bytes(block, got));
    done += got;
  }
  fs.close(&file);
  if (done != size) return at;  // it changed while it was read
  if (may_be_old && done >= old->hashed && prefix_hash == old->hash)
    at.held = Held::OLD;
  else if (size == fresh.size && hash.value() == fresh.hash)
    at.held = Held::NEW;
  return at;
}
