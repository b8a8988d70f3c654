/*
 * Serves a byte range as a read-only file, builds list text and index bytes from records to load a
 * store, and drains a store through a ListWriter into two buffers.
 */
#include "in_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "rewrite.h"

Error MemoryFile::info(const File&, FileInfo* info) {
  *info = {};
  info->kind = FileInfo::REGULAR;
  info->size = bytes_.size();
  info->writable = true;
  return {};
}

Error MemoryFile::read_at(const File&, uint64_t offset, unsigned char* data, size_t size,
                          size_t* got) {
  // Counted before the end check, so a read at or past the end counts too.
  reads_++;
  *got = 0;
  // Reading past the end succeeds with zero bytes; returning here also keeps the subtraction below
  // from wrapping. With 10 bytes, a |most_| of 4, offset 8 and size 6, the read gives 2.
  if (offset >= bytes_.size()) return {};
  *got = std::min({size, most_, bytes_.size() - static_cast<size_t>(offset)});
  memcpy(data, bytes_.data() + offset, *got);
  return {};
}

Error MemoryFile::close(File* file) {
  file->forget();
  return {};
}

LoadedRecords::LoadedRecords(const std::vector<SortRecord>& records) {
  for (const SortRecord& r : records) {
    unsigned number = 0;
    // Blanks are skipped wherever they stand, so "  42 " gives 42, written below as "42" and four
    // spaces.
    for (char c : r.number)
      if (c != ' ') number = number * 10 + static_cast<unsigned>(c - '0');
    char column[8];
    snprintf(column, sizeof column, "%-5u ", number);
    list_ += column + std::string(r.lead, sizeof r.lead) +
             " From: " + std::string(r.from, sizeof r.from) +
             " Subj: " + std::string(r.subject, sizeof r.subject) + "\r\n";
    index_.append(reinterpret_cast<const char*>(r.index), sizeof r.index);
  }
  auto count = static_cast<uint32_t>(records.size());
  if (!allocate_record_store(count, &store_)) return;
  auto as_bytes = [](const std::string& text) {
    return Bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  load_records(as_bytes(list_), 1, as_bytes(index_), count, &store_);
}

void write_records(RecordStore* store, Buffer* list, Buffer* index) {
  ListWriter writer(store);
  // Widened before multiplying, so the product is not cut to 32 bits.
  size_t room = size_t{store->count} * LONGEST_LIST_LINE;
  list->data = std::make_unique_for_overwrite<unsigned char[]>(room);
  list->size = writer.fill(list->data.get(), room);
  Bytes written = writer.new_index();
  index->size = written.size();
  // Copied so that |index| owns its bytes once the local writer is gone.
  index->data = std::make_unique_for_overwrite<unsigned char[]>(written.size());
  memcpy(index->data.get(), written.data(), written.size());
}
