// SPDX-License-Identifier: MIT
// Where a capture keeps its spool file (Linux): the rule the capture layer follows and cmdhost
// names in its messages.
#pragma once

#include <array>
#include <cstdlib>

namespace audiocmd {

// The folders a spool is made in, tried in order: $TMPDIR when it is set; otherwise /var/tmp, which
// is meant for large temporary files and is on disk where /tmp may be memory (tmpfs) and hours of
// audio would fill it, then /tmp. Unused entries are null.
inline std::array<const char*, 2> spool_folders() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return {tmpdir, nullptr};
  return {"/var/tmp", "/tmp"};
}

}  // namespace audiocmd
