// SPDX-License-Identifier: MIT
// Ctrl-C, SIGTERM and SIGHUP for cmdhost. The handler only counts the signal (and notes the first
// SIGTERM or SIGHUP) and writes a byte to a self-pipe; everything else happens on the main thread,
// which polls the pipe where it waits (WAIT, PAUSE, the prompt) and checks the count between script
// lines. A SIGTERM or SIGHUP ends the script (or the session) as a second Ctrl-C would: what is
// open is rescued first.
#pragma once

#include <signal.h>

#include <chrono>

namespace cmdhost::interrupt {

// The signals the handler takes.
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the handler, with SA_RESTART so that the module's own system calls never see EINTR.
// Call once.
void install();

// Number of signals (of kSignals) since install().
unsigned count();

// The first SIGTERM or SIGHUP since install(), or 0.
int ending_signal();

// Read end of the self-pipe: readable after a SIGINT until drain() is called.
int fd();
void drain();

enum class Mode {
  kCount,    // the handler counts; system calls are restarted
  kDefault,  // the default action: the process ends (while nothing would be lost by that)
};
void set_mode(Mode mode);

// Sleeps until `deadline`, or returns at once with true when the count is no longer `since` (a
// signal came after the caller took the count, before or during the sleep) or a SIGTERM or SIGHUP
// came at any time.
bool sleep_until(std::chrono::steady_clock::time_point deadline, unsigned since);

}  // namespace cmdhost::interrupt
