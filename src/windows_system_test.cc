#include "windows_system.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "windows_calls.h"

namespace {

// A fresh directory, made the current one for the test's while.
class InTempDirectory {
 public:
  InTempDirectory() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    GetCurrentDirectoryW(MAX_PATH, before_);
    path_ = std::wstring(base) + L"jov-sort-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    CreateDirectoryW(path_.c_str(), nullptr);
    SetCurrentDirectoryW(path_.c_str());
  }
  ~InTempDirectory() {
    SetCurrentDirectoryW(before_);
    std::wstring pattern = L"\\\\?\\" + path_ + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = L"\\\\?\\" + path_ + L"\\" + found.cFileName;
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          RemoveDirectoryW(name.c_str());
        else
          DeleteFileW(name.c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(path_.c_str());
  }
  InTempDirectory(const InTempDirectory&) = delete;
  InTempDirectory& operator=(const InTempDirectory&) = delete;

 private:
  std::wstring path_;
  wchar_t before_[MAX_PATH];
};

Bytes bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string read_all(FileSystem& fs, const std::string& name) {
  File file;
  if (fs.open(name, false, &file).failed()) return "<unopened>";
  std::string text;
  unsigned char block[7];
  for (;;) {
    size_t got = 0;
    if (fs.read_at(file, text.size(), block, sizeof block, &got).failed()) return "<unread>";
    if (got == 0) return text;
    text.append(reinterpret_cast<const char*>(block), got);
  }
}

Error make(FileSystem& fs, const std::string& name, const std::string& text) {
  File file;
  if (Error error = fs.create(name, {}, &file); error.failed()) return error;
  if (Error error = fs.write(file, bytes_of(text)); error.failed()) return error;
  if (Error error = fs.sync(file); error.failed()) return error;
  return fs.close(&file);
}

// The calls a commit makes, on the real Win32 calls: a new file made once,
// written, read back at any offset, renamed over another, its identity kept
// across the rename, and removed; names past 260 characters and beyond
// ASCII alike.
TEST(WindowsSystem, TheCommitsCalls) {
  InTempDirectory here;
  WindowsFileSystem fs;
  const std::string long_name = "." + std::string(200, 'x') + ".MAILAIDX.JOV.0123456789ab.run";
  const std::string letter = "MAIL\xC3\xA9IDX.JOV";  // an e with an acute accent
  for (const std::string& name : {std::string("SUMMARYA.JOV"), long_name, letter}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(make(fs, name, "old bytes\r\n").failed());
    EXPECT_EQ(make(fs, name, "again").code, EEXIST);
    EXPECT_EQ(read_all(fs, name), "old bytes\r\n");
    FileInfo info;
    ASSERT_FALSE(fs.info(name, &info).failed());
    EXPECT_TRUE(info.is_regular());
    EXPECT_EQ(info.size, 11U);
    EXPECT_EQ(info.links, 1U);
    EXPECT_TRUE(info.writable);
    ASSERT_FALSE(make(fs, ".new", "new bytes").failed());
    FileInfo fresh;
    ASSERT_FALSE(fs.info(".new", &fresh).failed());
    ASSERT_FALSE(fs.rename(".new", name).failed());
    FileInfo moved;
    ASSERT_FALSE(fs.info(name, &moved).failed());
    EXPECT_TRUE(moved.same_file(fresh));
    EXPECT_FALSE(moved.same_file(info));
    EXPECT_EQ(read_all(fs, name), "new bytes");
    EXPECT_EQ(fs.info(".new", &info).code, ENOENT);
    EXPECT_FALSE(fs.sync_directory().failed());
  }
  std::vector<std::string> names;
  ASSERT_FALSE(fs.list(&names).failed());
  for (const std::string& name : {std::string("SUMMARYA.JOV"), long_name, letter})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_FALSE(fs.remove(letter).failed());
  EXPECT_EQ(fs.remove(letter).code, ENOENT);
}

// A mapping gives the bytes asked for from any offset, whatever the
// granularity of views, and once it ends the file's name can be taken.
TEST(WindowsSystem, Mappings) {
  InTempDirectory here;
  WindowsFileSystem fs;
  std::string data(3 * 65536 + 100, ' ');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(make(fs, "SUMMARYA.JOV", data).failed());
  File file;
  ASSERT_FALSE(fs.open("SUMMARYA.JOV", true, &file).failed());
  struct Part {
    uint64_t offset;
    size_t size;
  };
  for (Part part : {Part{0, data.size()}, Part{1, 10}, Part{65535, 2}, Part{65536, 4096},
                    Part{70000, data.size() - 70000}}) {
    SCOPED_TRACE(part.offset);
    Mapping mapping;
    ASSERT_FALSE(fs.map(file, part.offset, part.size, &mapping).failed());
    Bytes bytes = mapping.bytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data.substr(part.offset, part.size));
    EXPECT_FALSE(fs.unmap(&mapping).failed());
    EXPECT_FALSE(mapping.is_mapped());
  }
  EXPECT_FALSE(fs.close(&file).failed());
  ASSERT_FALSE(make(fs, ".new", "new bytes").failed());
  EXPECT_FALSE(fs.rename(".new", "SUMMARYA.JOV").failed());
  EXPECT_EQ(read_all(fs, "SUMMARYA.JOV"), "new bytes");
}

// What a run looks at: a directory is no file, a read-only file is one
// nobody may write, the run's own dot-names are hidden, and the attributes
// that travel reach the new file.
TEST(WindowsSystem, WhatANameIs) {
  InTempDirectory here;
  WindowsFileSystem fs;
  CreateDirectoryW(L"folder", nullptr);
  FileInfo info;
  ASSERT_FALSE(fs.info("folder", &info).failed());
  EXPECT_TRUE(info.is_directory());
  ASSERT_FALSE(make(fs, "MAILAIDX.JOV", "index").failed());
  SetFileAttributesW(L"MAILAIDX.JOV", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_FALSE(fs.info("MAILAIDX.JOV", &info).failed());
  EXPECT_FALSE(info.writable);
  EXPECT_EQ(info.mode & FILE_ATTRIBUTE_ARCHIVE, static_cast<uint32_t>(FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_FALSE(make(fs, ".MAILAIDX.JOV.0123456789ab.new", "x").failed());
  EXPECT_NE(GetFileAttributesW(L".MAILAIDX.JOV.0123456789ab.new") & FILE_ATTRIBUTE_HIDDEN, 0U);
  File file;
  ASSERT_FALSE(fs.create("SUMMARYA.JOV", {}, &file).failed());
  EXPECT_FALSE(fs.set_mode(file, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN).failed());
  EXPECT_FALSE(fs.copy_attributes("MAILAIDX.JOV", file).failed());
  EXPECT_FALSE(fs.close(&file).failed());
  DWORD attributes = GetFileAttributesW(L"SUMMARYA.JOV");
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0U);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0U);
  SetFileAttributesW(L"MAILAIDX.JOV", FILE_ATTRIBUTE_NORMAL);
}

// The old file's own access entries, an allow and a deny for named
// accounts, are on the new file after copy_attributes(), as the calls
// themselves report them.
TEST(WindowsSystem, AccessEntriesTravel) {
  InTempDirectory here;
  WindowsFileSystem fs;
  ASSERT_FALSE(make(fs, "MAILAIDX.JOV", "index").failed());
  // Users may read it; Guests may not write it.
  PSECURITY_DESCRIPTOR wanted = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;SY)(A;;FR;;;BU)(D;;FW;;;BG)", SDDL_REVISION_1, &wanted, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  wchar_t old_name[] = L"MAILAIDX.JOV";
  ASSERT_EQ(SetNamedSecurityInfoW(old_name, SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wanted);
  File file;
  ASSERT_FALSE(fs.create(".MAILAIDX.JOV.0123456789ab.new", {}, &file).failed());
  EXPECT_FALSE(fs.copy_attributes("MAILAIDX.JOV", file).failed());
  EXPECT_FALSE(fs.close(&file).failed());
  auto entries = [](const wchar_t* name) {
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring text;
    wchar_t path[MAX_PATH];
    wcscpy(path, name);
    if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &list, nullptr, &descriptor) != ERROR_SUCCESS)
      return std::wstring(L"<unread>");
    LPWSTR sddl = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
      text = sddl;
      LocalFree(sddl);
    }
    LocalFree(descriptor);
    return text;
  };
  std::wstring old_entries = entries(L"MAILAIDX.JOV");
  std::wstring new_entries = entries(L".MAILAIDX.JOV.0123456789ab.new");
  EXPECT_EQ(new_entries, old_entries);
  if (old_entries.find(L"BG") == std::wstring::npos)
    GTEST_SKIP() << "this system does not keep the access entries it is given (wine maps them "
                    "to Unix modes): only that both files show the same list is checked";
  EXPECT_NE(new_entries.find(L"(D;;"), std::wstring::npos) << "the deny entry travelled";
}

// The calls of the access lists and attributes, in memory: the old files'
// lists as text by name, the attributes by handle, and every list and
// attribute set as it was given.
struct Faked {
  std::map<std::wstring, std::wstring> lists;
  DWORD get_fails = ERROR_SUCCESS;
  DWORD set_fails = ERROR_SUCCESS;
  struct ListSet {
    HANDLE handle;
    SECURITY_INFORMATION what;
    std::wstring dacl;
  };
  std::vector<ListSet> list_sets;
  std::map<HANDLE, DWORD> attributes;
  std::vector<std::pair<HANDLE, DWORD>> attribute_sets;
};
Faked faked;

// A null list, as Windows writes it; wine reads this text as an empty list.
const wchar_t NULL_LIST[] = L"D:NO_ACCESS_CONTROL";

// A list as the text that Windows writes for it, so that two ways of
// writing one list compare equal.
std::wstring text_of(PACL dacl) {
  if (!dacl) return NULL_LIST;
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          &descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
    return L"<unwritten>";
  std::wstring out = text;
  LocalFree(text);
  return out;
}

// A descriptor made from its text, freed with LocalFree(), and its list.
bool read_list(const std::wstring& text, PSECURITY_DESCRIPTOR* descriptor, PACL* dacl) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            descriptor, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
  if (!present || text == NULL_LIST) *dacl = nullptr;
  return true;
}

std::wstring written(const wchar_t* text) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (!read_list(text, &descriptor, &dacl)) return L"<unread>";
  std::wstring out = text_of(dacl);
  LocalFree(descriptor);
  return out;
}

DWORD WINAPI fake_get(LPCWSTR path, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL* dacl,
                      PACL*, PSECURITY_DESCRIPTOR* descriptor) {
  if (faked.get_fails != ERROR_SUCCESS) return faked.get_fails;
  std::wstring name = path;
  auto found = faked.lists.find(name.substr(name.rfind(L'\\') + 1));
  if (found == faked.lists.end()) return ERROR_FILE_NOT_FOUND;
  return read_list(found->second, descriptor, dacl) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

DWORD WINAPI fake_set(HANDLE handle, SE_OBJECT_TYPE, SECURITY_INFORMATION what, PSID, PSID,
                      PACL dacl, PACL) {
  faked.list_sets.push_back({handle, what, text_of(dacl)});
  return faked.set_fails;
}

// The real call, but for the attributes that the test gave the handle.
BOOL WINAPI fake_get_attributes(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data,
                                DWORD size) {
  if (!GetFileInformationByHandleEx(handle, kind, data, size)) return FALSE;
  auto found = faked.attributes.find(handle);
  if (kind == FileBasicInfo && found != faked.attributes.end())
    static_cast<FILE_BASIC_INFO*>(data)->FileAttributes = found->second;
  return TRUE;
}

BOOL WINAPI fake_set_attributes(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD) {
  if (kind != FileBasicInfo) return FALSE;
  DWORD attributes = static_cast<FILE_BASIC_INFO*>(data)->FileAttributes;
  faked.attribute_sets.emplace_back(handle, attributes);
  faked.attributes[handle] = attributes;
  return TRUE;
}

// The fakes in the real calls' place for a test's while.
class FakeCalls {
 public:
  FakeCalls() : real_(win32_calls) {
    faked = {};
    win32_calls.get_named_security_info = fake_get;
    win32_calls.set_security_info = fake_set;
    win32_calls.get_file_information = fake_get_attributes;
    win32_calls.set_file_information = fake_set_attributes;
  }
  ~FakeCalls() { win32_calls = real_; }
  FakeCalls(const FakeCalls&) = delete;
  FakeCalls& operator=(const FakeCalls&) = delete;

 private:
  Win32Calls real_;
};

// What copy_attributes() gives the new file's handle, for the old file's
// access list as Windows keeps it: the entries of its own, allows and
// denies for named accounts, and never those it inherits, which the new
// file inherits from the directory itself; protected where it was. Where
// the old file has nothing of its own, nothing is set. Wine keeps no list,
// so the calls are seen instead of the files.
TEST(WindowsSystem, AccessListsAtTheCalls) {
  constexpr SECURITY_INFORMATION PROTECTED =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  constexpr SECURITY_INFORMATION UNPROTECTED =
      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
  // Two named accounts of a machine.
#define ANN L"S-1-5-21-1004336348-1177238915-682003330-1001"
#define BOB L"S-1-5-21-1004336348-1177238915-682003330-1002"
  struct {
    const char* what;
    const wchar_t* old_list;
    DWORD get_fails, set_fails;
    const wchar_t* given;  // nullptr: no list set
    SECURITY_INFORMATION how;
    int error;
  } cases[] = {
      {"an allow for a named account", L"D:(A;;FA;;;SY)(A;;FR;;;" ANN ")", 0, 0,
       L"D:(A;;FA;;;SY)(A;;FR;;;" ANN ")", UNPROTECTED, 0},
      {"a deny for a named account, before inherited entries",
       L"D:AI(D;;FW;;;" BOB ")(A;ID;FA;;;SY)(A;ID;FA;;;BA)", 0, 0, L"D:(D;;FW;;;" BOB ")",
       UNPROTECTED, 0},
      {"a protected list", L"D:P(A;;FA;;;SY)(A;;FR;;;" ANN ")(D;;FW;;;" BOB ")", 0, 0,
       L"D:(A;;FA;;;SY)(A;;FR;;;" ANN ")(D;;FW;;;" BOB ")", PROTECTED, 0},
      {"an unprotected list with inherited entries",
       L"D:AI(A;;FR;;;" ANN ")(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)", 0, 0,
       L"D:(A;;FR;;;" ANN ")", UNPROTECTED, 0},
      {"a null list: anyone may do anything", NULL_LIST, 0, 0, NULL_LIST, UNPROTECTED, 0},
      {"an empty list: nobody may do anything", L"D:", 0, 0, L"D:", UNPROTECTED, 0},
      {"inherited entries alone", L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)", 0, 0, nullptr, 0, 0},
      {"the list unread: access denied", L"D:(A;;FA;;;SY)", ERROR_ACCESS_DENIED, 0, nullptr, 0,
       EACCES},
      {"no lists on this file system", L"D:(A;;FA;;;SY)", ERROR_NOT_SUPPORTED, 0, nullptr, 0, 0},
      {"the list unset: access denied", L"D:(A;;FR;;;" ANN ")", 0, ERROR_ACCESS_DENIED,
       L"D:(A;;FR;;;" ANN ")", UNPROTECTED, EACCES},
      {"the list unset: not supported", L"D:(A;;FR;;;" ANN ")", 0, ERROR_NOT_SUPPORTED,
       L"D:(A;;FR;;;" ANN ")", UNPROTECTED, 0},
  };
#undef ANN
#undef BOB
  InTempDirectory here;
  WindowsFileSystem fs;
  FakeCalls fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faked = {};
    faked.lists[L"MAILAIDX.JOV"] = c.old_list;
    faked.get_fails = c.get_fails;
    faked.set_fails = c.set_fails;
    File file;
    ASSERT_FALSE(fs.create(".MAILAIDX.JOV.0123456789ab.new", {}, &file).failed());
    EXPECT_EQ(fs.copy_attributes("MAILAIDX.JOV", file).code, c.error);
    if (c.given) {
      ASSERT_EQ(faked.list_sets.size(), 1U);
      EXPECT_EQ(faked.list_sets[0].handle, reinterpret_cast<HANDLE>(file.handle()));
      EXPECT_EQ(faked.list_sets[0].what, c.how);
      EXPECT_EQ(faked.list_sets[0].dacl, written(c.given));
    } else {
      EXPECT_TRUE(faked.list_sets.empty());
    }
    EXPECT_FALSE(fs.close(&file).failed());
    EXPECT_FALSE(fs.remove(".MAILAIDX.JOV.0123456789ab.new").failed());
  }
}

// The attributes that set_mode() gives the new file, from the mode that
// info() reads off the old one: hidden, archive, system and not indexed
// travel, and the new file loses the hidden attribute it was made with
// where the old file was not hidden; read-only does not, since it makes
// the old file one that nobody may write, and then the run ends before
// any new file is made.
TEST(WindowsSystem, AttributesAtTheCalls) {
  constexpr DWORD HIDDEN = FILE_ATTRIBUTE_HIDDEN, ARCHIVE = FILE_ATTRIBUTE_ARCHIVE;
  struct {
    const char* what;
    DWORD old, given;
    bool writable;
  } cases[] = {
      {"none", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL, true},
      {"hidden", HIDDEN, HIDDEN, true},
      {"archive", ARCHIVE, ARCHIVE, true},
      {"hidden and archive", HIDDEN | ARCHIVE, HIDDEN | ARCHIVE, true},
      {"system and not indexed", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, true},
      {"read-only and archive", FILE_ATTRIBUTE_READONLY | ARCHIVE, ARCHIVE, false},
  };
  InTempDirectory here;
  WindowsFileSystem fs;
  ASSERT_FALSE(make(fs, "MAILAIDX.JOV", "index").failed());
  FakeCalls fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    faked = {};
    File old_file, file;
    ASSERT_FALSE(fs.open("MAILAIDX.JOV", false, &old_file).failed());
    faked.attributes[reinterpret_cast<HANDLE>(old_file.handle())] = c.old;
    FileInfo old;
    ASSERT_FALSE(fs.info(old_file, &old).failed());
    EXPECT_EQ(old.writable, c.writable);
    ASSERT_FALSE(fs.create(".MAILAIDX.JOV.0123456789ab.new", {}, &file).failed());
    // As Windows makes a file with a dot-name.
    faked.attributes[reinterpret_cast<HANDLE>(file.handle())] = HIDDEN | ARCHIVE;
    EXPECT_FALSE(fs.set_mode(file, old.mode).failed());
    ASSERT_EQ(faked.attribute_sets.size(), 1U);
    EXPECT_EQ(faked.attribute_sets[0].first, reinterpret_cast<HANDLE>(file.handle()));
    EXPECT_EQ(faked.attribute_sets[0].second, c.given);
    FileInfo now;
    ASSERT_FALSE(fs.info(file, &now).failed());
    EXPECT_EQ(now.mode, old.mode);
    EXPECT_FALSE(fs.close(&file).failed());
    EXPECT_FALSE(fs.remove(".MAILAIDX.JOV.0123456789ab.new").failed());
  }
}

// The console's handler, run on a thread of its own as Windows runs it.
std::future<BOOL> handle_on_a_thread(DWORD event) {
  std::packaged_task<BOOL()> task([event] { return on_control_event(event); });
  std::future<BOOL> answer = task.get_future();
  // Detached: a handler that never returns fails the test, not hangs it.
  std::thread(std::move(task)).detach();
  return answer;
}

// Ctrl-C, Ctrl-Break and the window's closing, while the files change:
// the handler waits until the signals are let go, then lets Windows end
// the run; with nothing held, it lets Windows end it at once.
TEST(WindowsSystem, HeldControlEventsWait) {
  using std::chrono_literals::operator""ms;
  prepare_process(uint64_t{1} << 30);
  WindowsPlatform platform;
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    SCOPED_TRACE(event);
    std::future<BOOL> free = handle_on_a_thread(event);
    ASSERT_EQ(free.wait_for(5000ms), std::future_status::ready);
    EXPECT_EQ(free.get(), FALSE);
    platform.hold_signals();
    std::future<BOOL> held = handle_on_a_thread(event);
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout) << "it returned while held";
    platform.release_signals();
    ASSERT_EQ(held.wait_for(5000ms), std::future_status::ready) << "it waits on once let go";
    EXPECT_EQ(held.get(), FALSE);
  }
}

// One run holds the directory's lock; another, here on a thread of its
// own, finds it busy until the first lets it go.
TEST(WindowsSystem, TheLock) {
  InTempDirectory here;
  LockOutcome other = LockOutcome::NONE;
  {
    WindowsFileSystem fs;
    ASSERT_EQ(fs.try_lock_directory(), LockOutcome::HELD);
    std::thread([&] {
      WindowsFileSystem second;
      other = second.try_lock_directory();
    }).join();
    EXPECT_EQ(other, LockOutcome::BUSY);
  }
  std::thread([&] {
    WindowsFileSystem second;
    other = second.try_lock_directory();
  }).join();
  EXPECT_EQ(other, LockOutcome::HELD);
}

// The console's lines end with CR LF, on a pipe or a file as on a console.
TEST(WindowsSystem, LinesEndWithCrLf) {
  InTempDirectory here;
  HANDLE file = CreateFileW(L"out.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE before = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  WindowsPlatform platform;
  EXPECT_FALSE(platform.console_is_terminal());
  const std::string text = "\xC2\xBB\xC2\xBB a\n\nb\rc\n";
  EXPECT_TRUE(platform.write_console(Stream::STANDARD_OUTPUT, text.data(), text.size()));
  SetStdHandle(STD_OUTPUT_HANDLE, before);
  CloseHandle(file);
  WindowsFileSystem fs;
  EXPECT_EQ(read_all(fs, "out.txt"), "\xC2\xBB\xC2\xBB a\r\n\r\nb\rc\r\n");
}

}  // namespace
