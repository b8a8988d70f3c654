// A file system that passes every call on to a real one, counts them, and
// at the call a test picks either ends the process there, as a power cut
// or a kill would, or makes that call fail with the reason the test gives.
// It drives the real file layer of a system whose calls no tracer can
// stop, as Windows' under wine.
#ifndef JOV_SORT_STOPPING_FS_H_
#define JOV_SORT_STOPPING_FS_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "system.h"

class StoppingFs : public FileSystem {
 public:
  /// At call |at| (from 1; 0 for none), |fail| with |reason|, else stop.
  StoppingFs(FileSystem& real, int at, bool fail, int reason)
      : real_(real), at_(at), fail_(fail), reason_(reason) {}
  int calls() const { return calls_; }

  Error list(std::vector<std::string>* names) override {
    return go() ? real_.list(names) : failure();
  }
  Error info(const std::string& name, FileInfo* info) override {
    return go() ? real_.info(name, info) : failure();
  }
  Error info(const File& file, FileInfo* info) override {
    return go() ? real_.info(real(file), info) : failure();
  }
  Error open(const std::string& name, bool write, File* file) override {
    return go() ? adopt(real_.open(name, write, &opened_), file) : failure();
  }
  Error create(const std::string& name, const Owner& owner, File* file) override {
    return go() ? adopt(real_.create(name, owner, &opened_), file) : failure();
  }
  Error read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                size_t* got) override {
    return go() ? real_.read_at(real(file), offset, data, size, got) : failure();
  }
  Error map(const File& file, uint64_t offset, size_t size, Mapping* mapping) override {
    if (!go()) return failure();
    Mapping inner;
    Error error = real_.map(real(file), offset, size, &inner);
    if (!error.failed()) *mapping = Mapping(this, inner.bytes(), inner.base(), inner.length());
    inner.forget();
    return error;
  }
  Error unmap(Mapping* mapping) override {
    if (!mapping->is_mapped()) return {};
    // A failing unmap still unmaps.
    bool ran = go();
    Mapping inner(&real_, mapping->bytes(), mapping->base(), mapping->length());
    mapping->forget();
    Error error = real_.unmap(&inner);
    return ran ? error : failure();
  }
  Error write(const File& file, Bytes data) override {
    return go() ? real_.write(real(file), data) : failure();
  }
  Error set_owner(const File& file, const Owner& owner) override {
    return go() ? real_.set_owner(real(file), owner) : failure();
  }
  Error set_mode(const File& file, uint32_t mode) override {
    return go() ? real_.set_mode(real(file), mode) : failure();
  }
  Error copy_attributes(const std::string& from, const File& file) override {
    return go() ? real_.copy_attributes(from, real(file)) : failure();
  }
  Error sync(const File& file) override { return go() ? real_.sync(real(file)) : failure(); }
  Error close(File* file) override {
    if (!file->is_open()) return {};
    // A failing close still closes.
    bool ran = go();
    File inner(&real_, file->handle());
    file->forget();
    Error error = real_.close(&inner);
    return ran ? error : failure();
  }
  Error rename(const std::string& from, const std::string& to) override {
    return go() ? real_.rename(from, to) : failure();
  }
  Error sync_directory() override { return go() ? real_.sync_directory() : failure(); }
  Error remove(const std::string& name) override { return go() ? real_.remove(name) : failure(); }
  bool directory_refuses_changes() override {
    return go() ? real_.directory_refuses_changes() : false;
  }
  bool refuses_changes(const File& file) override {
    return go() ? real_.refuses_changes(real(file)) : false;
  }
  LockOutcome try_lock_directory() override { return real_.try_lock_directory(); }

 private:
  // Counts the call; false where it is the one that fails. At the one that
  // stops, the process ends with nothing more done, not even its exit
  // handlers.
  bool go() {
    if (++calls_ != at_) return true;
    if (!fail_) std::_Exit(99);
    return false;
  }
  Error failure() const { return {reason_}; }
  // The real file system's own handle, borrowed for one call.
  File& real(const File& file) {
    borrowed_ = File(&real_, file.handle());
    borrowed_.forget();
    return borrowed_;
  }
  Error adopt(Error error, File* file) {
    if (!error.failed()) {
      *file = File(this, opened_.handle());
      opened_.forget();
    }
    return error;
  }

  FileSystem& real_;
  int at_;
  bool fail_;
  int reason_;
  int calls_ = 0;
  File opened_;
  File borrowed_;
};

#endif  // JOV_SORT_STOPPING_FS_H_
