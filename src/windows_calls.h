// What the Windows side shows its own tests alone; nothing above the seam
// includes it. The Win32 calls through which it reads and sets access lists
// and attributes: a test points them at fakes to see what a new file is
// given, where wine keeps no access list and reports attributes of its
// own. And the console's handler, which a test calls as Windows would.
#ifndef JOV_SORT_WINDOWS_CALLS_H_
#define JOV_SORT_WINDOWS_CALLS_H_

#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

struct Win32Calls {
  decltype(&GetNamedSecurityInfoW) get_named_security_info = GetNamedSecurityInfoW;
  decltype(&SetSecurityInfo) set_security_info = SetSecurityInfo;
  decltype(&GetFileInformationByHandleEx) get_file_information = GetFileInformationByHandleEx;
  decltype(&SetFileInformationByHandle) set_file_information = SetFileInformationByHandle;
};

/// The real calls, unless a test has put others in their place.
extern Win32Calls win32_calls;

/// Windows calls it on a thread of its own for Ctrl-C, Ctrl-Break and the
/// window's closing: while the platform holds signals it waits for their
/// release, then returns FALSE so that Windows ends the process.
BOOL WINAPI on_control_event(DWORD event);

#endif  // JOV_SORT_WINDOWS_CALLS_H_
