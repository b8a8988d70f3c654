#include "windows_system.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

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
