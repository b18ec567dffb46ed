// SPDX-License-Identifier: MIT
// Calls WAVTOMP3 the way a host does: through the real module's command table and export, reading
// errno afterwards.
#pragma once

#include <string>

#include "tests/support/module_loader.h"

namespace audiocmd::test {

// Runs the module's WAVTOMP3 and returns the errno it leaves (0 on success). errno is set to a
// stray value first, so a success that forgets to clear it shows.
inline int call_wavtomp3(const std::string& source, const std::string& destination) {
  static const AudioModule& module = *new AudioModule(AUDIOCMD_MODULE);  // loaded for the whole run
  return module.wavtomp3(source, destination);
}

}  // namespace audiocmd::test
