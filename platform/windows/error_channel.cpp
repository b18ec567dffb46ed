// SPDX-License-Identifier: MIT
#include "common/error_channel.h"

#include "win32_error.h"

namespace audiocmd {

// The host reads the outcome with GetLastError(), so errno values become their Win32 equivalents.
void publish_last_error(int posix_errno) noexcept {
  SetLastError(platform::win32_from_errno(posix_errno));
}

}  // namespace audiocmd
