// The Win32 calls through which the Windows side reads and sets access
// lists and attributes, for its own tests alone: a test points them at
// fakes to see what a new file is given, where wine keeps no access list
// and reports attributes of its own. Nothing above the seam includes it.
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

#endif  // JOV_SORT_WINDOWS_CALLS_H_
