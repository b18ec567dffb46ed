// SPDX-License-Identifier: MIT
// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE for cmdhost. The handler only counts the signal (and notes
// the first that is not SIGINT) and writes a byte to a self-pipe; everything else happens on the
// main thread, which polls the pipe where it waits (WAIT, PAUSE, the prompt) and checks the count
// between script lines. A SIGTERM, SIGHUP or SIGPIPE (standard output or error a pipe whose reader
// is gone) ends the script (or the session) as a second Ctrl-C would: what is open is rescued
// first, and the write that met the closed pipe fails with EPIPE instead of ending cmdhost.
#pragma once

#include <signal.h>

#include <chrono>

namespace cmdhost::interrupt {

// The signals the handler takes.
inline constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Installs the handler, with SA_RESTART so that the module's own system calls never see EINTR.
// Call once.
void install();

// Number of signals (of kSignals) since install().
unsigned count();

// The first SIGTERM, SIGHUP or SIGPIPE since install(), or 0.
int ending_signal();

// Read end of the self-pipe: readable after a SIGINT until drain() is called.
int fd();
void drain();

enum class Mode {
  kCount,    // the handler counts; system calls are restarted
  kDefault,  // the default action: the process ends (while nothing would be lost by that)
};
void set_mode(Mode mode);

// Ends the process now as `number` (one of kSignals) does by default, so that its parent sees
// 128 + `number`. For a thread that has the signals unblocked, while nothing would be lost.
[[noreturn]] void end_now(int number);

// Sleeps until `deadline`, or returns at once with true when the count is no longer `since` (a
// signal came after the caller took the count, before or during the sleep) or a SIGTERM or SIGHUP
// came at any time.
bool sleep_until(std::chrono::steady_clock::time_point deadline, unsigned since);

}  // namespace cmdhost::interrupt
