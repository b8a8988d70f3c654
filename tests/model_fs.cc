#include "model_fs.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

#include "gtest/gtest.h"

// The model's runner is the user the tests run as, where there is one.
#if defined(_WIN32)
ModelFs::ModelFs() : runner(0) {
#else
ModelFs::ModelFs() : runner(static_cast<uint32_t>(geteuid())) {
#endif
  now_.seconds = 1700000000;
}

ModelFs::ModelFs(const Disk& disk) : ModelFs() {
  ntfs = disk.ntfs;
  names_ = durable_ = disk.names;
  inodes_ = disk.inodes;
  for (auto& [number, inode] : inodes_) inode.synced = inode.data;
  next_inode_ = inodes_.empty() ? 1 : inodes_.rbegin()->first + 1;
}

void ModelFs::put(const std::string& name, const std::string& data, uint32_t uid) {
  int number = next_inode_++;
  Inode& inode = inodes_[number];
  inode.data = inode.synced = data;
  inode.uid = uid;
  inode.mtime = inode.ctime = now_;
  names_[name] = durable_[name] = number;
}

void ModelFs::put_special(const std::string& name, FileInfo::Kind kind) {
  put(name, "");
  inodes_[names_[name]].kind = kind;
}

void ModelFs::link(const std::string& from, const std::string& to) {
  names_[to] = durable_[to] = names_[from];
}

void ModelFs::drop(const std::string& name) {
  names_.erase(name);
  durable_.erase(name);
}

ModelFs::Inode* ModelFs::inode(const std::string& name) {
  auto found = names_.find(name);
  return found == names_.end() ? nullptr : &inodes_[found->second];
}

std::map<std::string, std::string> ModelFs::contents() const {
  std::map<std::string, std::string> files;
  for (const auto& [name, number] : names_) files[name] = inodes_.at(number).data;
  return files;
}

std::vector<ModelFs::Disk> ModelFs::crash_states() const {
  std::vector<Disk> states;
  // NTFS keeps the changes since the last flush up to some point, in their
  // order: one way for each number of them kept.
  size_t ways = ntfs ? pending_.size() + 1 : 1;
  if (!ntfs)
    for (const Change& change : pending_) ways *= change.rename ? 3 : 2;
  EXPECT_LE(ways, 729U) << "too many directory changes between two syncs";
  for (size_t way = 0; way < ways; way++) {
    Disk disk{durable_, {}};
    disk.ntfs = ntfs;
    size_t left = way;
    for (size_t i = 0; i < pending_.size(); i++) {
      const Change& change = pending_[i];
      size_t kinds = change.rename ? 3 : 2;
      size_t kind = ntfs ? (i < way ? 1 : 0) : left % kinds;
      left /= kinds;
      disk.names_lost = disk.names_lost || kind == 0;
      disk.both_names = disk.both_names || kind == 2;
      if (kind == 0) continue;  // lost
      for (const auto& [name, number] : change.names) {
        if (kind == 2 && number == 0) continue;  // the rename left both names
        if (number == 0)
          disk.names.erase(name);
        else
          disk.names[name] = number;
      }
    }
    // The data of each file on the disk, and where unsynced data is at
    // stake, each way it can be left.
    std::vector<int> dirty;
    for (const auto& [name, number] : disk.names) {
      const Inode& inode = inodes_.at(number);
      disk.inodes[number] = inode;
      disk.inodes[number].data = inode.synced;
      if (inode.data != inode.synced &&
          std::find(dirty.begin(), dirty.end(), number) == dirty.end())
        dirty.push_back(number);
    }
    size_t data_ways = 1;
    for (size_t i = 0; i < dirty.size(); i++) data_ways *= 3;
    for (size_t data_way = 0; data_way < data_ways; data_way++) {
      Disk variant = disk;
      size_t rest = data_way;
      for (int number : dirty) {
        const std::string& written = inodes_.at(number).data;
        std::string& data = variant.inodes[number].data;
        switch (rest % 3) {
          case 0:
            variant.data_lost = true;  // what the last sync left
            break;
          case 1:
            data.assign(written.size(), '\0');  // the size kept, the bytes not
            variant.zeroed = true;
            break;
          default:
            data = written.substr(0, written.size() / 2) +
                   std::string(written.size() - written.size() / 2, '\0');
            variant.torn = true;
        }
        rest /= 3;
      }
      states.push_back(variant);
    }
  }
  return states;
}

Error ModelFs::list(std::vector<std::string>* names) {
  if (Error error = go("list", "."); error.failed()) return error;
  names->clear();
  for (const auto& [name, number] : names_) names->push_back(name);
  return {};
}

Error ModelFs::info(const std::string& name, FileInfo* info) {
  if (Error error = go("stat", name); error.failed()) return error;
  auto found = names_.find(name);
  if (found == names_.end()) return {ENOENT};
  if (delete_pending_.count(name) != 0) return {EACCES};
  *info = info_of(found->second);
  return {};
}

Error ModelFs::info(const File& file, FileInfo* info) {
  if (Error error = go("fstat", ""); error.failed()) return error;
  *info = info_of(number_of(file));
  return {};
}

Error ModelFs::open(const std::string& name, bool write, File* file) {
  if (Error error = go(write ? "open" : "open_read", name); error.failed()) return error;
  auto found = names_.find(name);
  if (found == names_.end()) return {ENOENT};
  if (inodes_[found->second].kind != FileInfo::REGULAR) return {ELOOP};
  if (unopenable.count(name) != 0 || delete_pending_.count(name) != 0) return {EACCES};
  *file = open_file(found->second);
  return {};
}

Error ModelFs::create(const std::string& name, const Owner& owner, File* file) {
  if (Error error = go("create", name); error.failed()) return error;
  if (delete_pending_.count(name) != 0) return {EACCES};
  if (names_.count(name) != 0) return {EEXIST};
  int number = next_inode_++;
  Inode& inode = inodes_[number];
  inode.mode = 0600;
  // Root makes each file as its owner would.
  inode.uid = runner == 0 ? owner.user : runner;
  inode.mtime = inode.ctime = now_;
  set_name(name, number, false);
  *file = open_file(number);
  return {};
}

Error ModelFs::read_at(const File& file, uint64_t offset, unsigned char* data, size_t size,
                       size_t* got) {
  if (Error error = go("read_at", ""); error.failed()) return error;
  const std::string& bytes = inodes_[number_of(file)].data;
  *got = 0;
  if (offset >= bytes.size()) return {};
  *got = std::min(size, bytes.size() - static_cast<size_t>(offset));
  memcpy(data, bytes.data() + offset, *got);
  return {};
}

Error ModelFs::map(const File& file, uint64_t offset, size_t size, Mapping* mapping) {
  if (!maps) return {ENODEV};
  if (Error error = go("map", ""); error.failed()) return error;
  Mapped& mapped = mapped_.emplace_back();
  mapped.number = number_of(file);
  mapped.bytes = inodes_[mapped.number].data.substr(static_cast<size_t>(offset), size);
  *mapping = Mapping(
      this, Bytes(reinterpret_cast<const unsigned char*>(mapped.bytes.data()), mapped.bytes.size()),
      &mapped, size);
  return {};
}

Error ModelFs::unmap(Mapping* mapping) {
  if (!mapping->is_mapped()) return {};
  Error error = go("unmap", "");
  // A failing unmap still unmaps.
  mapped_.remove_if([&](const Mapped& mapped) { return &mapped == mapping->base(); });
  mapping->forget();
  if (error.failed()) return error;
  return mapping_lost ? Error{EIO} : Error{};
}

Error ModelFs::write(const File& file, Bytes data) {
  if (Error error = go("write", ""); error.failed()) return error;
  Inode& inode = inodes_[number_of(file)];
  inode.data.append(reinterpret_cast<const char*>(data.data()), data.size());
  inode.mtime = now_;
  return {};
}

Error ModelFs::set_owner(const File& file, const Owner& owner) {
  if (Error error = go("set_owner", ""); error.failed()) return error;
  inodes_[number_of(file)].uid = owner.user;
  return {};
}

Error ModelFs::set_mode(const File& file, uint32_t mode) {
  if (Error error = go("set_mode", ""); error.failed()) return error;
  inodes_[number_of(file)].mode = mode;
  return {};
}

Error ModelFs::copy_attributes(const std::string& from, const File&) {
  return go("copy_attributes", from);
}

Error ModelFs::sync(const File& file) {
  if (Error error = go("sync", ""); error.failed()) return error;
  Inode& inode = inodes_[number_of(file)];
  inode.synced = inode.data;
  if (ntfs) {
    durable_ = names_;
    pending_.clear();
  }
  return {};
}

Error ModelFs::close(File* file) {
  if (!file->is_open()) return {};
  Error error = go("close", "");
  int number = fds_.at(static_cast<int>(file->handle()));
  fds_.erase(static_cast<int>(file->handle()));  // a failing close still closes
  file->forget();
  // The last handle closed: a name whose delete was pending goes.
  for (auto pending = delete_pending_.begin(); pending != delete_pending_.end();) {
    auto found = names_.find(*pending);
    if (found == names_.end() || found->second != number || is_open(number)) {
      ++pending;
      continue;
    }
    names_.erase(found);
    pending_.push_back({{{*pending, 0}}, false});
    pending = delete_pending_.erase(pending);
  }
  return error;
}

Error ModelFs::rename(const std::string& from, const std::string& to) {
  if (Error error = go("rename", from + " " + to); error.failed()) return error;
  auto found = names_.find(from);
  if (found == names_.end()) return {ENOENT};
  int number = found->second;
  // A FUSE file system moves a replaced file that is still open aside,
  // and Windows refuses the rename: no run may hold either file open.
  auto target = names_.find(to);
  for (int held : {number, target == names_.end() ? 0 : target->second}) {
    if (!is_open(held)) continue;
    if (ntfs) return {EACCES};
    ADD_FAILURE() << "renames " << from << " to " << to << " while open";
  }
  if (delete_pending_.count(to) != 0 || delete_pending_.count(from) != 0) return {EACCES};
  if (names_.count(to) != 0 && names_[to] == number) return {};  // two names of one file
  names_.erase(found);
  names_[to] = number;
  inodes_[number].ctime = now_;
  if (rename_dates) inodes_[number].mtime = now_;
  pending_.push_back({{{to, number}, {from, 0}}, true});
  return {};
}

Error ModelFs::sync_directory() {
  if (Error error = go("sync_directory", "."); error.failed()) return error;
  durable_ = names_;
  pending_.clear();
  return {};
}

Error ModelFs::remove(const std::string& name) {
  if (Error error = go("remove", name); error.failed()) return error;
  if (append_only) return {EPERM};
  auto found = names_.find(name);
  if (found != names_.end() && inodes_[found->second].kind == FileInfo::DIRECTORY) return {EISDIR};
  if (found != names_.end() && delete_pending_.count(name) != 0) return {EACCES};
  if (ntfs && found != names_.end() && is_open(found->second)) {
    delete_pending_.insert(name);
    return {};
  }
  if (names_.erase(name) == 0) return {ENOENT};
  pending_.push_back({{{name, 0}}, false});
  return {};
}

bool ModelFs::refuses_changes(const File& file) {
  for (const std::string& name : immutable)
    if (names_.count(name) != 0 && names_[name] == number_of(file)) return true;
  return false;
}

LockOutcome ModelFs::try_lock_directory() {
  if (no_lock) return LockOutcome::NONE;
  return locked_by_other ? LockOutcome::BUSY : LockOutcome::HELD;
}

Error ModelFs::go(const char* op, const std::string& name) {
  ++count_;
  if (before) before(*this, op);
  if (stop_at > 0 && count_ >= stop_at) return {EIO};
  log_.push_back(std::string(op) + " " + name);
  if (fail_at.count(count_) == 0) return {};
  // Memory runs short while the new files are made, where a run
  // allocates.
  if (throw_instead && (strcmp(op, "create") == 0 || strcmp(op, "write") == 0)) {
    threw = true;
    throw std::bad_alloc();
  }
  return {error};
}

void ModelFs::set_name(const std::string& name, int number, bool rename) {
  names_[name] = number;
  pending_.push_back({{{name, number}}, rename});
}

bool ModelFs::is_open(int number) const {
  return std::any_of(fds_.begin(), fds_.end(),
                     [&](const auto& fd) { return fd.second == number; }) ||
         std::any_of(mapped_.begin(), mapped_.end(),
                     [&](const Mapped& mapped) { return mapped.number == number; });
}

File ModelFs::open_file(int number) {
  int fd = next_fd_++;
  fds_[fd] = number;
  return File(this, fd);
}

FileInfo ModelFs::info_of(int number) const {
  const Inode& inode = inodes_.at(number);
  FileInfo info;
  info.kind = inode.kind;
  info.device = 1;
  info.inode = static_cast<uint64_t>(number);
  info.size = inode.data.size();
  info.modified = inode.mtime;
  info.changed = inode.ctime;
  info.links = static_cast<uint64_t>(std::count_if(
      names_.begin(), names_.end(), [&](const auto& entry) { return entry.second == number; }));
  info.mode = inode.mode;
  info.owner = {inode.uid, 0};
  info.mine = inode.uid == runner;
  info.writable = (inode.mode & 0222) != 0;
  return info;
}

void ModelPlatform::hold_signals() {
  if (!held) holds++;
  held = true;
}

bool ModelPlatform::write_console(Stream stream, const char* text, size_t size) {
  if (stream == Stream::STANDARD_ERROR) {
    err.append(text, size);
  } else {
    out.append(text, size);
    writes++;
  }
  return true;
}
