#include "windows_system.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "windows_calls.h"

namespace {

// How long a rename waits out another program that holds the file open
// (an antivirus, an indexer, the mail reader), a pause at a time.
constexpr int RENAME_TRIES = 50;
constexpr DWORD RENAME_PAUSE_MS = 20;
// FILETIME counts 100-nanosecond steps from 1601; Time counts from 1970.
constexpr int64_t FILETIME_1970 = 116444736000000000LL;
// The attributes a new file takes from the old one.
constexpr DWORD TRAVELLING_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Windows' reasons as the error numbers of <cerrno>, which the messages
// name as the Linux build does.
Error error_of(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return {ENOENT};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {EEXIST};
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return {EACCES};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {ENOSPC};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {ENOMEM};
    case ERROR_DIRECTORY:
      return {ENOTDIR};
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return {ENOSYS};
    default:
      return {EIO};
  }
}

Error last_error() {
  return error_of(GetLastError());
}

HANDLE handle_of(const File& file) {
  return reinterpret_cast<HANDLE>(file.handle());
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

Time time_of(int64_t filetime) {
  int64_t since_1970 = filetime - FILETIME_1970;
  int64_t seconds = since_1970 / 10000000;
  int64_t rest = since_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    seconds--;
  }
  return {seconds, rest * 100};
}

// What an open handle is: a link or any other reparse point is neither a
// file nor a directory of the mailbag's.
Error info_of(HANDLE handle, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION by_handle;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandle(handle, &by_handle) ||
      !win32_calls.get_file_information(handle, FileBasicInfo, &basic, sizeof basic))
    return last_error();
  DWORD attributes = basic.FileAttributes;
  *info = {};
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    info->kind = FileInfo::OTHER;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    info->kind = FileInfo::DIRECTORY;
  else if (GetFileType(handle) == FILE_TYPE_DISK)
    info->kind = FileInfo::REGULAR;
  info->device = by_handle.dwVolumeSerialNumber;
  info->inode = (static_cast<uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
  info->size = (static_cast<uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
  info->modified = time_of(basic.LastWriteTime.QuadPart);
  info->changed = time_of(basic.ChangeTime.QuadPart);
  info->links = by_handle.nNumberOfLinks;
  info->mode = attributes & TRAVELLING_ATTRIBUTES;
  info->mine = true;
  // A file with the read-only attribute is one that nobody may write.
  info->writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return {};
}

// Opens |path| to look at it, never through a link and never taking
// anything from another program that has it open.
HANDLE open_to_look(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The entries of |dacl| that are the file's own, not inherited, into
// |list|: a new file given inherited ones as its own would keep them after
// its directory's list changed. False where an entry cannot be read or
// added: then the whole list goes, as it stands, and no entry is lost.
bool own_entries(PACL dacl, std::vector<unsigned char>* list) {
  std::vector<ACE_HEADER*> own;
  DWORD size = sizeof(ACL);
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERITED_ACE) continue;
    own.push_back(header);
    size += header->AceSize;
  }
  list->assign(size, 0);
  auto* acl = reinterpret_cast<PACL>(list->data());
  if (!InitializeAcl(acl, size, dacl->AclRevision)) return false;
  for (ACE_HEADER* header : own)
    if (!AddAce(acl, dacl->AclRevision, MAXDWORD, header, header->AceSize)) return false;
  return true;
}

// What prepare_process() was told, and the figure as the first allocation
// failed.
uint64_t store_most = 0;
bool allocation_failed = false;
uint64_t memory_at_failure = 0;

uint64_t memory_now() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  uint64_t figure = store_most;
  if (GlobalMemoryStatusEx(&status))
    figure = std::min({figure, static_cast<uint64_t>(status.ullAvailPhys),
                       static_cast<uint64_t>(status.ullAvailVirtual)});
  return figure;
}

void note_failed_allocation() {
  memory_at_failure = memory_now();
  allocation_failed = true;
  std::set_new_handler(nullptr);  // the allocation is tried once more, and fails
}

// The console's control events (Ctrl-C, Ctrl-Break, closing the window)
// come on a thread of their own: while they are held, that thread waits
// until they are let go, then lets Windows end the run as it would have.
HANDLE let_go = nullptr;  // set while no event is held
bool holding = false;

}  // namespace

Win32Calls win32_calls;

BOOL WINAPI on_control_event(DWORD) {
  if (let_go) WaitForSingleObject(let_go, INFINITE);
  return FALSE;
}

WindowsFileSystem::WindowsFileSystem() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring current(size, L'\0');
  current.resize(GetCurrentDirectoryW(size, current.data()));
  if (current.empty() || current.back() != L'\\') current += L'\\';
  // A name past 260 characters is reached through the long form of the
  // path; a share's path is "\\server\share\...".
  if (current.rfind(L"\\\\?\\", 0) == 0)
    directory_ = current;
  else if (current.rfind(L"\\\\", 0) == 0)
    directory_ = L"\\\\?\\UNC\\" + current.substr(2);
  else
    directory_ = L"\\\\?\\" + current;
}

WindowsFileSystem::~WindowsFileSystem() {
  if (lock_) {
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }
}

std::wstring WindowsFileSystem::path(const std::string& name) const {
  return directory_ + wide(name);
}

Error WindowsFileSystem::list(std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(path("*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return last_error();
  do {
    names->push_back(narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  Error error = GetLastError() == ERROR_NO_MORE_FILES ? Error{} : last_error();
  FindClose(search);
  return error;
}

Error WindowsFileSystem::info(const std::string& name, FileInfo* info) {
  HANDLE handle = open_to_look(path(name));
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  Error error = info_of(handle, info);
  CloseHandle(handle);
  return error;
}

Error WindowsFileSystem::info(const File& file, FileInfo* info) {
  return info_of(handle_of(file), info);
}

Error WindowsFileSystem::open(const std::string& name, bool write, File* file) {
  // Shared for reading, writing and deleting, as a POSIX file is: another
  // program's open of the mailbag goes on, and the run's own names can go.
  HANDLE handle = CreateFileW(path(name).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  *file = File(this, reinterpret_cast<intptr_t>(handle));
  return {};
}

Error WindowsFileSystem::create(const std::string& name, const Owner&, File* file) {
  // The run's own names begin with a dot, and are hidden as they are on
  // Linux.
  DWORD attributes = name[0] == '.' ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = CreateFileW(path(name).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error();
  *file = File(this, reinterpret_cast<intptr_t>(handle));
  return {};
}

Error WindowsFileSystem::read_at(const File& file, uint64_t offset, unsigned char* data,
                                 size_t size, size_t* got) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1 << 30));
  *got = 0;
  if (!ReadFile(handle_of(file), data, want, &read, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return {};
    return last_error();
  }
  *got = read;
  return {};
}

Error WindowsFileSystem::map(const File& file, uint64_t offset, size_t size, Mapping* mapping) {
  // Only files on a local NTFS or ReFS volume are mapped. A network that
  // fails under a mapping ends the process where a read would fail; FAT
  // and exFAT date a change to two seconds, so that a line rewritten in
  // place beside the run could be formatted anew from the other program's
  // bytes. Such files are read into memory instead.
  FILE_REMOTE_PROTOCOL_INFO remote{};
  if (GetFileInformationByHandleEx(handle_of(file), FileRemoteProtocolInfo, &remote, sizeof remote))
    return {ENOSYS};
  wchar_t system_name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handle_of(file), nullptr, 0, nullptr, nullptr, nullptr,
                                     system_name, MAX_PATH + 1) ||
      (wcscmp(system_name, L"NTFS") != 0 && wcscmp(system_name, L"ReFS") != 0))
    return {ENOSYS};
  if (size == 0) return {EINVAL};
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  // A view starts at a multiple of the allocation granularity; the bytes
  // before |offset| are mapped too.
  size_t before = static_cast<size_t>(offset % system.dwAllocationGranularity);
  uint64_t start = offset - before;
  HANDLE section = CreateFileMappingW(handle_of(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!section) return last_error();
  void* base = MapViewOfFile(section, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                             static_cast<DWORD>(start), before + size);
  Error error = base ? Error{} : last_error();
  // The view keeps the section.
  CloseHandle(section);
  if (error.failed()) return error;
  *mapping =
      Mapping(this, Bytes(static_cast<unsigned char*>(base) + before, size), base, before + size);
  return {};
}

Error WindowsFileSystem::unmap(Mapping* mapping) {
  if (!mapping->is_mapped()) return {};
  mapping->forget();
  // A view holds its file as a handle does: Windows renames nothing over a
  // mapped file.
  return UnmapViewOfFile(mapping->base()) ? Error{} : last_error();
}

Error WindowsFileSystem::write(const File& file, Bytes data) {
  while (!data.empty()) {
    DWORD written = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!WriteFile(handle_of(file), data.data(), want, &written, nullptr)) return last_error();
    if (written == 0) return {ENOSPC};
    data = data.subspan(written);
  }
  return {};
}

Error WindowsFileSystem::set_owner(const File&, const Owner&) {
  // A new file belongs to whoever makes it: Windows lets a process give a
  // file to another account only with a privilege a run does not ask for.
  return {};
}

Error WindowsFileSystem::set_mode(const File& file, uint32_t mode) {
  FILE_BASIC_INFO basic;
  if (!win32_calls.get_file_information(handle_of(file), FileBasicInfo, &basic, sizeof basic))
    return last_error();
  DWORD attributes = (basic.FileAttributes & ~TRAVELLING_ATTRIBUTES) | mode;
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!win32_calls.set_file_information(handle_of(file), FileBasicInfo, &basic, sizeof basic))
    return last_error();
  return {};
}

Error WindowsFileSystem::copy_attributes(const std::string& from, const File& file) {
  // The old file's own access entries, not those it inherits: the new file
  // inherits from the directory as the old one did.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring old = path(from);
  DWORD result =
      win32_calls.get_named_security_info(old.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return result == ERROR_NOT_SUPPORTED ? Error{} : error_of(result);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  bool is_protected = (control & SE_DACL_PROTECTED) != 0;
  // A protected list is the file's own whole; of an unprotected one only
  // its own entries go, and the new file keeps what it inherited when made.
  // A null list (anyone may do anything) and an empty one (nobody may) are
  // the file's own too.
  std::vector<unsigned char> own;
  PACL given = dacl;
  if (dacl && !is_protected && own_entries(dacl, &own)) {
    given = reinterpret_cast<PACL>(own.data());
    if (given->AceCount == 0 && dacl->AceCount > 0) {
      // Nothing of its own: the new file inherits just as the old one did.
      LocalFree(descriptor);
      return {};
    }
  }
  SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  result = win32_calls.set_security_info(handle_of(file), SE_FILE_OBJECT, what, nullptr, nullptr,
                                         given, nullptr);
  LocalFree(descriptor);
  return result == ERROR_SUCCESS || result == ERROR_NOT_SUPPORTED ? Error{} : error_of(result);
}

Error WindowsFileSystem::sync(const File& file) {
  return FlushFileBuffers(handle_of(file)) ? Error{} : last_error();
}

Error WindowsFileSystem::close(File* file) {
  if (!file->is_open()) return {};
  HANDLE handle = handle_of(*file);
  file->forget();
  return CloseHandle(handle) ? Error{} : last_error();
}

Error WindowsFileSystem::rename(const std::string& from, const std::string& to) {
  std::wstring old = path(from), fresh = path(to);
  for (int tries = 1;; tries++) {
    if (MoveFileExW(old.c_str(), fresh.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    DWORD code = GetLastError();
    bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                code == ERROR_LOCK_VIOLATION;
    if (!held || tries == RENAME_TRIES) return error_of(code);
    Sleep(RENAME_PAUSE_MS);
  }
}

Error WindowsFileSystem::sync_directory() {
  // The directory is flushed through a handle opened for writing; FAT and
  // network shares may refuse it, and then have nothing more to give.
  HANDLE handle = CreateFileW(directory_.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  BOOL flushed = FlushFileBuffers(handle);
  DWORD code = GetLastError();
  CloseHandle(handle);
  if (flushed || code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED ||
      code == ERROR_NOT_SUPPORTED)
    return {};
  return error_of(code);
}

Error WindowsFileSystem::remove(const std::string& name) {
  return DeleteFileW(path(name).c_str()) ? Error{} : last_error();
}

LockOutcome WindowsFileSystem::try_lock_directory() {
  if (lock_) return LockOutcome::HELD;
  // A share's other clients would not see the mutex: there the run goes
  // on as on a file system without a lock.
  std::wstring root = directory_.substr(0, 7);  // "\\?\C:\"
  if (directory_.rfind(L"\\\\?\\UNC\\", 0) == 0 || GetDriveTypeW(root.c_str() + 4) == DRIVE_REMOTE)
    return LockOutcome::NONE;
  HANDLE directory = open_to_look(directory_);
  if (directory == INVALID_HANDLE_VALUE) return LockOutcome::NONE;
  BY_HANDLE_FILE_INFORMATION by_handle;
  BOOL known = GetFileInformationByHandle(directory, &by_handle);
  CloseHandle(directory);
  if (!known) return LockOutcome::NONE;
  // One mutex for each directory, named by its volume and file id: it goes
  // with the process that holds it, however that process ends.
  wchar_t name[96];
  swprintf(name, 96, L"jov-sort-%08lx-%08lx%08lx", by_handle.dwVolumeSerialNumber,
           by_handle.nFileIndexHigh, by_handle.nFileIndexLow);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (std::wstring(L"Global\\") + name).c_str());
  if (!mutex) mutex = CreateMutexW(nullptr, FALSE, (std::wstring(L"Local\\") + name).c_str());
  if (!mutex) return LockOutcome::NONE;
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    lock_ = mutex;
    return LockOutcome::HELD;
  }
  CloseHandle(mutex);
  return LockOutcome::BUSY;
}

void prepare_process(uint64_t most) {
  store_most = most;
  // A missing disk or a fault must not stop an unattended run with a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  std::set_new_handler(note_failed_allocation);
  let_go = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(on_control_event, TRUE);
}

void WindowsPlatform::hold_signals() {
  if (holding || !let_go) return;
  ResetEvent(let_go);
  holding = true;
}

void WindowsPlatform::release_signals() {
  if (!holding) return;
  holding = false;
  SetEvent(let_go);
}

int64_t WindowsPlatform::monotonic_ns() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<int64_t>(static_cast<double>(count.QuadPart) * 1e9 /
                              static_cast<double>(frequency.QuadPart));
}

void WindowsPlatform::pause(int64_t ns) {
  Sleep(static_cast<DWORD>(std::max<int64_t>(1, ns / 1000000)));
}

uint64_t WindowsPlatform::random_bits() {
  uint64_t random = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    static uint64_t counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    random =
        (static_cast<uint64_t>(now.QuadPart) ^ uint64_t{GetCurrentProcessId()} << 32 ^ ++counter) *
        0x9E3779B97F4A7C15ULL;
  }
  return random & 0xFFFFFFFFFFFFULL;
}

uint64_t WindowsPlatform::available_memory() {
  return allocation_failed ? memory_at_failure : memory_now();
}

bool WindowsPlatform::console_is_terminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool WindowsPlatform::write_console(Stream stream, const char* text, size_t size) {
  HANDLE out =
      GetStdHandle(stream == Stream::STANDARD_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // Each line ends as Windows ends its lines, CR LF, as the DOS module's did.
  std::string lines;
  lines.reserve(size + size / 8);
  for (size_t i = 0; i < size; i++) {
    if (text[i] == '\n') lines += '\r';
    lines += text[i];
  }
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // On a console, the banner's characters show whatever its code page.
    std::wstring shown = wide(lines);
    DWORD written = 0;
    return WriteConsoleW(out, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr) !=
           0;
  }
  for (size_t done = 0; done < lines.size();) {
    DWORD written = 0;
    if (!WriteFile(out, lines.data() + done, static_cast<DWORD>(lines.size() - done), &written,
                   nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}
