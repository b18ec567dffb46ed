// SPDX-License-Identifier: MIT
#include <windows.h>

#include "mci_api.h"
#include "win32_error.h"

namespace audiocmd::platform {

Error check_save_destination(const char* path) {
  if (path == nullptr) return success();  // the device reports a missing name itself
  const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return fail(errno_from_win32(GetLastError()), "the destination cannot be created (CreateFileA failed)");
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  CloseHandle(file);
  if (created) DeleteFileA(path);
  return success();
}

}  // namespace audiocmd::platform
