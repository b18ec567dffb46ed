// SPDX-License-Identifier: MIT
#include <windows.h>

#include "mci_api.h"
#include "win32_error.h"

namespace audiocmd::platform {

// The destination is tried as the system opens it for writing, its reparse points followed by the
// system. A new file is made and deleted again through its own handle (delete on close), never by
// its name, which another process may have taken meanwhile; an existing one is opened for writing
// and left as it is.
Error check_save_destination(const char* path) {
  if (path == nullptr) return success();  // the device reports a missing name itself
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(path, GENERIC_WRITE | DELETE, kShare, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS)
    file = CreateFileA(path, GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(errno_from_win32(GetLastError()), "the destination cannot be created (CreateFileA failed)");
  CloseHandle(file);
  return success();
}

}  // namespace audiocmd::platform
