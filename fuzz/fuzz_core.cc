// Runs loading, sorting and writing on a summary file and an index file held
// in memory, and checks what must hold of every mailbag jov-sort writes.
//
// Input: two bytes giving the index file's size (low byte first), the index
// file, then the summary file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "console.h"
#include "in_memory.h"
#include "mailbag.h"
#include "record_store.h"
#include "rewrite.h"

namespace {

struct Sorted {
  size_t list_start = 0;
  uint32_t count = 0;
  std::vector<unsigned char> summary;
  std::vector<unsigned char> index;
  std::vector<std::string> records;  // what each record carries, in load order
  bool comparable = true;            // no NUL in a field, no two records alike
};

// A record's line fields as they are written back (a NUL ends a field's
// text), and its index bytes but for the thread link.
std::string carried(const SortRecord& r) {
  std::string fields(reinterpret_cast<const char*>(&r), offsetof(SortRecord, index));
  for (auto [offset, width] : {std::pair{offsetof(SortRecord, lead), sizeof r.lead},
                               {offsetof(SortRecord, subject), sizeof r.subject},
                               {offsetof(SortRecord, from), sizeof r.from}}) {
    size_t nul = fields.find('\0', offset);
    if (nul < offset + width) std::fill(&fields[nul], &fields[offset + width], ' ');
  }
  fields.append(reinterpret_cast<const char*>(r.index), THREAD_LINK_OFFSET);
  fields.append(reinterpret_cast<const char*>(r.index) + THREAD_LINK_OFFSET + 2,
                INDEX_RECORD_SIZE - THREAD_LINK_OFFSET - 2);
  return fields;
}

bool has_nul(const SortRecord& r) {
  return memchr(&r, '\0', offsetof(SortRecord, index)) != nullptr;
}

bool sort_mailbag(Bytes summary, Bytes index, Sorted* out) {
  TextReader text(summary);
  LineReader& reader = text.reader();
  out->list_start = find_list_start(&reader);
  uint64_t count = index.size() / INDEX_RECORD_SIZE;
  RecordStore store;
  if (count > MAX_RECORDS || !allocate_record_store(count, &store)) return false;
  Bytes old_list = summary.subspan(out->list_start);
  old_list = old_list.first(std::min<size_t>(old_list.size(), count * (LINE_BUFFER_SIZE - 1)));
  if (load_records(old_list, reader.line_number(), index, static_cast<uint32_t>(count), &store)
          .outcome != LoadResult::LOADED)
    return false;
  out->count = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < count; i++) {
    SortRecord record = record_of(store, store.entries[i]);
    out->records.push_back(carried(record));
    if (has_nul(record)) out->comparable = false;
  }
  sort_records(&store);
  // The order itself: no record after one it orders before, each record
  // once.
  std::vector<SortRecord> sorted;
  for (uint32_t i = 0; i < count; i++) sorted.push_back(record_of(store, store.entries[i]));
  for (uint32_t i = 1; i < count; i++) CHECK(compare_records(sorted[i - 1], sorted[i]) <= 0);
  std::vector<bool> seen(count);
  for (uint32_t i = 0; i < count; i++) {
    CHECK(store.entries[i].record < count && !seen[store.entries[i].record]);
    seen[store.entries[i].record] = true;
  }
  // Records that agree but for their index bytes are ordered by them, the
  // thread link included, which the rewrite changes.
  for (uint32_t i = 1; i < count; i++) {
    SortRecord a = sorted[i - 1], b = sorted[i];
    memset(a.index, 0, sizeof a.index);
    memset(b.index, 0, sizeof b.index);
    if (compare_records(a, b) == 0) out->comparable = false;
  }
  Buffer list, new_index;
  write_records(&store, &list, &new_index);
  out->index.assign(new_index.bytes().begin(), new_index.bytes().end());
  out->summary.assign(summary.begin(), summary.begin() + static_cast<long>(out->list_start));
  out->summary.insert(out->summary.end(), list.bytes().begin(), list.bytes().end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t index_size = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  Bytes index(data + 2, index_size);
  Bytes summary(data + 2 + index_size, size - 2 - index_size);

  Sorted first;
  if (!sort_mailbag(summary, index, &first)) return 0;
  CHECK(first.index.size() == size_t{first.count} * INDEX_RECORD_SIZE);
  CHECK(std::equal(summary.begin(), summary.begin() + static_cast<long>(first.list_start),
                   first.summary.begin()));
  Bytes list = Bytes(first.summary).subspan(first.list_start);
  CHECK(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) == first.count);
  CHECK(list.size() >= 2 && list[list.size() - 2] == '\r' && list.back() == '\n');

  // Reading the new pair back finds every record once, as it was.
  Sorted second;
  CHECK(sort_mailbag(Bytes(first.summary), Bytes(first.index), &second));
  CHECK(second.list_start == first.list_start && second.count == first.count);
  std::vector<std::string> before = first.records, after = second.records;
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  CHECK(before == after);

  // Sorting a sorted mailbag changes nothing.
  if (first.comparable) {
    CHECK(second.summary == first.summary);
    CHECK(second.index == first.index);
  }
  return 0;
}
