// The seam's Windows side: the file system and the process as Win32 gives
// them. Names cross the seam as UTF-8 and reach Windows as UTF-16, by full
// paths that may be longer than 260 characters. Only main() makes them.
#ifndef JOV_SORT_WINDOWS_SYSTEM_H_
#define JOV_SORT_WINDOWS_SYSTEM_H_

#include <cstdint>
#include <string>

#include "system.h"

class WindowsFileSystem : public FileSystem {
 public:
  WindowsFileSystem();
  WindowsFileSystem(const WindowsFileSystem&) = delete;
  WindowsFileSystem& operator=(const WindowsFileSystem&) = delete;
  ~WindowsFileSystem() override;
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
  bool directory_refuses_changes() override { return false; }
  bool refuses_changes(const File&) override { return false; }
  LockOutcome try_lock_directory() override;

 private:
  std::wstring path(const std::string& name) const;
  std::wstring directory_;  // the current directory, as "\\?\C:\...\"
  void* lock_ = nullptr;    // the directory's mutex, while the run holds it
};

/// Sets the process up for a run, before anything is opened or written: no
/// error dialog stops an unattended run, and an allocation that fails has
/// the memory figure taken first. The record store may never have more
/// than |store_most| bytes.
void prepare_process(uint64_t store_most);

class WindowsPlatform : public Platform {
 public:
  void hold_signals() override;
  void release_signals() override;
  int64_t monotonic_ns() override;
  void pause(int64_t ns) override;
  uint64_t random_bits() override;
  uint64_t available_memory() override;
  bool console_is_terminal() override;
  bool write_console(Stream stream, const char* text, size_t size) override;
};

#endif  // JOV_SORT_WINDOWS_SYSTEM_H_
