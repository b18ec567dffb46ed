// SPDX-License-Identifier: MIT
// A module call and what runs beside it. SIGINT, SIGTERM and SIGHUP are blocked on the calling
// thread for the call, so that every thread the module starts (capture, audio client) inherits a
// mask that keeps them away from it (its system calls never see EINTR); a thread of the host takes
// them meanwhile, and says that the call runs to its end.
// On a terminal that thread also shows, from half a second into the call, the elapsed time and,
// when the call reads a source file, how far through it the read has got: it finds the descriptor
// the module opened for the source in /proc/self/fd and reads its position from /proc/self/fdinfo.
// The line is cleared when the call returns.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace cmdhost {

class CallProgress {
 public:
  // Shows nothing when `out` is null. `source`: a file the call reads from start to end. When
  // `notes` is set, a signal that comes during the call is answered there: the call runs to its
  // end (with what is left of the source), and `then` (what happens after it). With `may_end`
  // (nothing would be lost), a second Ctrl-C, or a SIGTERM, SIGHUP or SIGPIPE, ends cmdhost at
  // once instead: a call that never returns (an open of a FIFO no one writes) cannot hold it.
  CallProgress(std::ostream* out, std::string command, std::optional<std::string> source,
               std::ostream* notes = nullptr, std::string then = "", bool may_end = false);
  ~CallProgress();  // unblocks SIGINT here, stops the thread and clears the line
  CallProgress(const CallProgress&) = delete;
  CallProgress& operator=(const CallProgress&) = delete;

 private:
  void show();

  std::ostream* out_;
  std::string command_;
  std::optional<std::string> source_;
  std::ostream* notes_;
  std::string then_;
  bool may_end_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
  sigset_t blocked_{};
};

// How far the descriptor of this process open on `path` (the one with the highest position, when
// there are several) has read into it, as a fraction of its size; std::nullopt when no descriptor
// is open on it or its size is unknown (a pipe).
std::optional<double> read_fraction(const std::string& path);

}  // namespace cmdhost
