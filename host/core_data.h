// SPDX-License-Identifier: MIT
// The host's core data: what cmdhost hands to a module through ReceiveCoreDataPtr. A module may
// keep the pointer; cmdhost owns the object and keeps it alive until the module is unloaded.
#pragma once

#include <cstdint>

namespace cmdhost {

struct CoreData {
  char magic[8] = {'C', 'M', 'D', 'H', 'O', 'S', 'T', '\0'};
  std::uint32_t version = 1;
  const char* host_name = "cmdhost";
};

}  // namespace cmdhost
