// SPDX-License-Identifier: MIT
// The one module-wide lock that serialises the recorder's commands. A host may call them from more
// than one thread (a timer thread saving while the main thread opens the next recording), and the
// recorder's state is the module's own: each recorder command holds this lock from its start to its
// end, so a second call waits for the first. WAVTOMP3 shares no state and takes no lock. One
// implementation per platform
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
