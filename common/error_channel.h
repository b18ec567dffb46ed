// SPDX-License-Identifier: MIT
// The last-error channel through which every command function reports its outcome to the host.
// One implementation per platform (platform/<platform>/error_channel.cpp).
#pragma once

namespace audiocmd {

// Publishes `posix_errno` (0 = success) as the calling thread's last error: errno itself on POSIX,
// the matching Win32 code through SetLastError on Windows. Call it last, after any cleanup that
// could disturb errno.
void publish_last_error(int posix_errno) noexcept;

}  // namespace audiocmd
