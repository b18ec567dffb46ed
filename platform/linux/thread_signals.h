// SPDX-License-Identifier: MIT
// The module's own threads hold the signals a file or a pipe raises on the thread that writes:
// SIGXFSZ (a write past the file size limit) and SIGPIPE (a pipe whose reader left). Held, they
// stay pending on that thread and are dropped with it, and the write fails with EFBIG or EPIPE,
// which the capture reports; unheld, their default action would end the host. Threads the audio
// library starts from the audio thread inherit the mask.
#pragma once

#include <signal.h>

namespace audiocmd::platform {

inline void hold_file_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace audiocmd::platform
