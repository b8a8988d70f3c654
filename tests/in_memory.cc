#include "in_memory.h"

#include <algorithm>
#include <cerrno>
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
  reads_++;
  *got = 0;
  if (offset >= bytes_.size()) return {};
  *got = std::min({size, most_, bytes_.size() - static_cast<size_t>(offset)});
  memcpy(data, bytes_.data() + offset, *got);
  return {};
}

Error MemoryFile::close(File* file) {
  file->forget();
  return {};
}

void write_records(RecordStore* store, Buffer* list, Buffer* index) {
  ListWriter writer(store, index);
  size_t room = store->table.size() * LONGEST_LIST_LINE;
  list->data = std::make_unique_for_overwrite<unsigned char[]>(room);
  list->size = writer.fill(list->data.get(), room);
}
