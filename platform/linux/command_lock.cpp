// SPDX-License-Identifier: MIT
#include "platform/command_lock.h"

#include <pthread.h>

namespace audiocmd::platform {
namespace {

pthread_mutex_t command_mutex = PTHREAD_MUTEX_INITIALIZER;

// In the child of a fork() the lock may be held by a thread the child does not have: there it
// starts unlocked. Nothing is locked before the fork, so a fork made inside a command (an audio
// library starting its server) cannot wait for that command.
void unlock_in_child() {
  pthread_mutex_init(&command_mutex, nullptr);
}

}  // namespace

CommandLock::CommandLock() noexcept {
  static const int registered = pthread_atfork(nullptr, nullptr, unlock_in_child);
  static_cast<void>(registered);
  pthread_mutex_lock(&command_mutex);
}

CommandLock::~CommandLock() {
  pthread_mutex_unlock(&command_mutex);
}

}  // namespace audiocmd::platform
