// SPDX-License-Identifier: MIT
// Translation between the errno values our code reports and Win32 error codes, for the Windows
// error channel (errno -> SetLastError) and for Win32 calls whose failure becomes an Error
// (GetLastError -> errno). Pure functions; any thread.
#pragma once

#include <windows.h>

namespace audiocmd::platform {

// The Win32 code that says the same as `posix_errno`; 0 for 0, ERROR_GEN_FAILURE when unknown.
DWORD win32_from_errno(int posix_errno) noexcept;

// The errno value that says the same as `win32_code`; 0 for 0, EIO when unknown.
int errno_from_win32(DWORD win32_code) noexcept;

}  // namespace audiocmd::platform
