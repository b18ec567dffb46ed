// SPDX-License-Identifier: MIT
// The one module-wide lock that serialises the command functions. A host may call them from more
// than one thread (a timer thread saving while the main thread opens the next recording), and the
// recorder's state is the module's own: each command holds this lock from its start to its end, so
// a second call waits for the first. One implementation per platform
// (platform/<platform>/command_lock.cpp).
#pragma once

namespace audiocmd::platform {

class CommandLock {
 public:
  CommandLock() noexcept;  // waits while a command runs on another thread
  ~CommandLock();
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;
};

}  // namespace audiocmd::platform
