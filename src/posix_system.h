// The seam's POSIX side: the file system and the process as Linux gives
// them. Only main() makes them; tests of the calls themselves use them too.
#ifndef JOV_SORT_POSIX_SYSTEM_H_
#define JOV_SORT_POSIX_SYSTEM_H_

#include <signal.h>

#include <cstdint>
#include <string_view>

#include "system.h"

class PosixFileSystem : public FileSystem {
 public:
  PosixFileSystem() = default;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;
  ~PosixFileSystem() override;
  Error list(std::vector<std::string>* names) override;
  Error info(const std::string& name, FileInfo* info) override;
  Error info(const File& file, FileInfo* info) override;
  Error open(const std::string& name, bool write, File* file) override;
  Error create(const std::string& name, const Owner& owner, File* file) override;
  Error read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                size_t* got) override;
  Error map(const File& file, uint64_t offset, size_t size, Mapping* mapping) override;
  Error unmap(Mapping* mapping) override;
  Error write(const File& file, Bytes data) override;
  Error set_owner(const File& file, const Owner& owner) override;
  Error set_mode(const File& file, uint32_t mode) override;
  Error copy_attributes(const std::string& from, const File& file) override;
  Error sync(const File& file) override;
  Error close(File* file) override;
  Error rename(const std::string& from, const std::string& to) override;
  Error sync_directory() override;
  Error remove(const std::string& name) override;
  bool directory_refuses_changes() override;
  bool refuses_changes(const File& file) override;
  LockOutcome try_lock_directory() override;

 private:
  int lock_fd_ = -1;  // the directory, open while its lock is held
};

/// Sets the process up for a run, before anything is opened or written:
/// freed memory stays in the heap for the next block, a closed standard
/// descriptor is filled, and a console or a file that cannot be written
/// makes its writes fail instead of ending the process; an allocation that
/// fails has the memory figure taken first. The record store may never
/// have more than |store_most| bytes.
void prepare_process(uint64_t store_most);

class PosixPlatform : public Platform {
 public:
  void hold_signals() override;
  void release_signals() override;
  int64_t monotonic_ns() override;
  void pause(int64_t ns) override;
  uint64_t random_bits() override;
  uint64_t available_memory() override;
  bool console_is_terminal() override;
  bool write_console(Stream stream, const char* text, size_t size) override;

 private:
  bool held_ = false;
  sigset_t before_{};  // the mask as it was before the signals were held
};

/// A limit that getrlimit() reports as none.
inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

/// What the record store may still have, in bytes: the smaller of the
/// system's available memory (|meminfo|, the text of /proc/meminfo), what
/// |address_limit| and |data_limit| leave of what the run holds (|status|,
/// the text of /proc/self/status), and |most|, the most the store may ever
/// have.
uint64_t memory_figure(std::string_view meminfo, std::string_view status, uint64_t address_limit,
                       uint64_t data_limit, uint64_t most);

#endif  // JOV_SORT_POSIX_SYSTEM_H_
