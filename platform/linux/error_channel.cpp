// SPDX-License-Identifier: MIT
#include "common/error_channel.h"

#include <cerrno>

namespace audiocmd {

void publish_last_error(int posix_errno) noexcept {
  errno = posix_errno;
}

}  // namespace audiocmd
