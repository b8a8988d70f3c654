// The readers and the rewriting pass on bytes held in memory, for the
// tests, the fuzz targets and the benchmarks: one file behind the seam, a
// LineReader over it, and the whole rewriting pass at once.
#ifndef JOV_SORT_IN_MEMORY_H_
#define JOV_SORT_IN_MEMORY_H_

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "buffer.h"
#include "mailbag.h"
#include "record_store.h"
#include "system.h"

/// A file system of one file, |bytes|, that can only be opened and read.
class MemoryFile : public FileSystem {
 public:
  /// Each read gives at most |most| bytes, as a pipe or a network share may.
  explicit MemoryFile(Bytes bytes, size_t most = SIZE_MAX) : bytes_(bytes), most_(most) {}
  /// The one file, open for reading.
  File open_it() { return File(this, 0); }
  /// How many reads the file has had.
  int reads() const { return reads_; }

  Error list(std::vector<std::string>*) override { return {ENOSYS}; }
  Error info(const std::string&, FileInfo*) override { return {ENOSYS}; }
  Error info(const File&, FileInfo* info) override;
  Error open(const std::string&, bool, File*) override { return {ENOSYS}; }
  Error create(const std::string&, const Owner&, File*) override { return {ENOSYS}; }
  Error read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                size_t* got) override;
  Error map(const File&, uint64_t, size_t, Mapping*) override { return {ENOSYS}; }
  Error unmap(Mapping* mapping) override {
    mapping->forget();
    return {};
  }
  Error write(const File&, Bytes) override { return {ENOSYS}; }
  Error set_owner(const File&, const Owner&) override { return {ENOSYS}; }
  Error set_mode(const File&, uint32_t) override { return {ENOSYS}; }
  Error copy_attributes(const std::string&, const File&) override { return {ENOSYS}; }
  Error sync(const File&) override { return {ENOSYS}; }
  Error close(File* file) override;
  Error rename(const std::string&, const std::string&) override { return {ENOSYS}; }
  Error sync_directory() override { return {ENOSYS}; }
  Error remove(const std::string&) override { return {ENOSYS}; }
  bool directory_refuses_changes() override { return false; }
  bool refuses_changes(const File&) override { return false; }
  LockOutcome try_lock_directory() override { return LockOutcome::NONE; }

 private:
  Bytes bytes_;
  size_t most_;
  int reads_ = 0;
};

/// A LineReader over |bytes|, which must outlive it.
class TextReader {
 public:
  explicit TextReader(Bytes bytes, size_t most = SIZE_MAX)
      : fs_(bytes, most), file_(fs_.open_it()), reader_(fs_, file_) {}
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  LineReader& reader() { return reader_; }
  LineReader* operator->() { return &reader_; }

 private:
  MemoryFile fs_;
  File file_;
  LineReader reader_;
};

/// Messages loaded as a run loads them, from the list lines and index
/// records of |records|: each line holds its record's fields whole at their
/// columns, so that a field may hold anything but a line end.
class LoadedRecords {
 public:
  explicit LoadedRecords(const std::vector<SortRecord>& records);
  LoadedRecords(const LoadedRecords&) = delete;
  LoadedRecords& operator=(const LoadedRecords&) = delete;
  RecordStore* store() { return &store_; }
  size_t size() const { return store_.count; }
  /// The record of the entry at |j|, as the order compares it.
  SortRecord at(size_t j) const { return record_of(store_, store_.entries[j]); }
  const std::string& list() const { return list_; }

 private:
  std::string list_, index_;
  RecordStore store_;
};

/// The whole rewriting pass at once, into |list| and |index|; the store's
/// entries are spent.
void write_records(RecordStore* store, Buffer* list, Buffer* index);

#endif  // JOV_SORT_IN_MEMORY_H_
