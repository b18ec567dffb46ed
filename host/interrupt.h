// SPDX-License-Identifier: MIT
// Ctrl-C for cmdhost. The SIGINT handler only counts the signal and writes a byte to a self-pipe;
// everything else happens on the main thread, which polls the pipe where it waits (WAIT, PAUSE, the
// prompt) and checks the count between script lines.
#pragma once

#include <chrono>

namespace cmdhost::interrupt {

// Installs the handler, with SA_RESTART so that the module's own system calls never see EINTR.
// Call once.
void install();

// Number of SIGINTs since install().
unsigned count();

// Read end of the self-pipe: readable after a SIGINT until drain() is called.
int fd();
void drain();

enum class Mode {
  kCount,    // the handler counts; system calls are restarted
  kDefault,  // the default action: the process ends (while nothing would be lost by that)
};
void set_mode(Mode mode);

// Sleeps until `deadline`, or returns at once with true when the count is no longer `since` (a
// SIGINT came after the caller took the count, before or during the sleep).
bool sleep_until(std::chrono::steady_clock::time_point deadline, unsigned since);

}  // namespace cmdhost::interrupt
