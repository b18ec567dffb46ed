// SPDX-License-Identifier: MIT
// A module call and what runs beside it. SIGINT, SIGTERM and SIGHUP are blocked on the calling
// thread for the call, so that every thread the module starts (capture, audio client) inherits a
// mask that keeps them away from it (its system calls never see EINTR); a thread of the host takes
// them meanwhile, and says that the call runs to its end.
// On a terminal that thread also shows, from half a second into the call, the elapsed time and,
// when the call reads a source file, the share of it read so far (SourceProgress). The line is
// cleared when the call returns.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace cmdhost {

// The share of a source file that the calls of this process have read since this was made: the
// bytes every thread of the process has read (the kernel's I/O accounting, /proc/self/io, which
// counts threads that have ended too), less those of the thread that made it and asks, against the
// source's size; at most 1, and never less than it was. It does not depend on how the reading is done: one
// descriptor or many, at different positions, opened and closed over time, read or pread.
// Bytes read twice (a segment's frames read again before it) count twice: the share runs a little
// ahead, never back.
class SourceProgress {
 public:
  // Takes the count so far; fraction() is asked on the same thread. No share is known for a source
  // that is no regular file (a pipe), is empty, or where the I/O accounting cannot be read.
  explicit SourceProgress(const std::string& path);
  std::optional<double> fraction();

 private:
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> start_;  // bytes read by the process before
  double shown_ = 0;
};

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
  std::optional<SourceProgress> read_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool counting_ = false;  // the thread has taken the count of what was read
  std::thread thread_;
  sigset_t blocked_{};
};

}  // namespace cmdhost
