// SPDX-License-Identifier: MIT
#include "host/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace cmdhost::interrupt {

namespace {

std::atomic<unsigned> signals{0};
std::atomic<int> ending{0};  // the first SIGTERM, SIGHUP or SIGPIPE
// Stays at -1 until install() succeeds, which is how the other functions tell whether the handler
// is in use.
int pipe_fds[2] = {-1, -1};

void on_signal(int number) {
  // write() may change errno, and the code that was interrupted may be about to read its own.
  const int saved = errno;
  if (number != SIGINT) {
    int none = 0;
    // The exchange succeeds only while the value is still 0, so a later signal can't replace the
    // first.
    ending.compare_exchange_strong(none, number, std::memory_order_relaxed);
  }
  signals.fetch_add(1, std::memory_order_relaxed);
  const char byte = 1;
  // The pipe is non-blocking, so a full one makes this fail rather than stall the handler. The
  // result can be ignored: a full pipe is already readable.
  [[maybe_unused]] const ssize_t n = write(pipe_fds[1], &byte, 1);
  errno = saved;
}

void set_handler(void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Blocks all of kSignals while the handler runs, so that one can't interrupt another on the same
  // thread.
  for (int number : kSignals) sigaddset(&action.sa_mask, number);
  action.sa_flags = flags;
  for (int number : kSignals) sigaction(number, &action, nullptr);
}

}  // namespace

void install() {
  if (pipe_fds[0] >= 0) return;
  // Without a pipe no handler is set, and set_mode() then leaves the signals alone too.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  set_handler(on_signal, SA_RESTART);
}

unsigned count() {
  return signals.load(std::memory_order_relaxed);
}

int ending_signal() {
  return ending.load(std::memory_order_relaxed);
}

int fd() {
  return pipe_fds[0];
}

void drain() {
  char buf[64];
  while (pipe_fds[0] >= 0 && read(pipe_fds[0], buf, sizeof buf) > 0) {
  }
}

void set_mode(Mode mode) {
  if (pipe_fds[0] < 0) return;
  switch (mode) {
    case Mode::kCount:
      set_handler(on_signal, SA_RESTART);
      break;
    case Mode::kDefault:
      set_handler(SIG_DFL, 0);
      break;
  }
}

void end_now(int number) {
  set_handler(SIG_DFL, 0);
  raise(number);
  // raise() returns only where the signal is blocked on this thread: the same status then.
  _exit(128 + number);
}

bool sleep_until(std::chrono::steady_clock::time_point deadline, unsigned since) {
  using namespace std::chrono;
  for (;;) {
    // A signal landing between this check and poll() has left its byte in the pipe, so poll()
    // returns at once and the count is compared again.
    if (count() != since || ending_signal() != 0) return true;
    const auto left = deadline - steady_clock::now();
    if (left <= steady_clock::duration::zero()) return false;
    pollfd p{fd(), POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and spin; adding 1 prevents that. The
    // cap keeps the value within int, and the loop sleeps again for longer waits.
    const auto ms = std::min<long long>(duration_cast<milliseconds>(left).count() + 1, 1000 * 1000);
    if (poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(ms)) > 0) drain();
  }
}

}  // namespace cmdhost::interrupt
