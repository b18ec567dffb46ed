// SPDX-License-Identifier: MIT
#include "platform/command_lock.h"

#include <windows.h>

namespace audiocmd::platform {
namespace {

// Statically initialised: usable from the first call, whatever the order of the DLL's start-up.
SRWLOCK command_lock = SRWLOCK_INIT;

}  // namespace

CommandLock::CommandLock() noexcept {
  AcquireSRWLockExclusive(&command_lock);
}

CommandLock::~CommandLock() {
  ReleaseSRWLockExclusive(&command_lock);
}

}  // namespace audiocmd::platform
