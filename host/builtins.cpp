// SPDX-License-Identifier: MIT
#include "host/builtins.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "host/interrupt.h"

namespace cmdhost {

namespace {

// Implements the built-ins that wait: a timed sleep, a pause for one line, and the line reader the
// pause uses. All compare the interrupt count with a value taken before waiting, so a signal that
// lands just before the sleep or poll still ends it. LineReader buffers past the current line, so
// one object has to serve all reads of a descriptor or the buffered lines are lost.
std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

bool is_builtin_name(std::string_view name) {
  const std::string upper = audiocmd::upper(name);
  return upper == "WAIT" || upper == "PAUSE" || upper == "PRINT" || upper == "REM";
}

bool wait_ms(std::uint32_t ms, std::ostream* progress) {
  using clock = std::chrono::steady_clock;
  const auto total = std::chrono::milliseconds(ms);
  const auto start = clock::now();
  const auto end = start + total;
  // One count for the whole wait, so that a SIGINT between two progress updates is not missed.
  const unsigned since = interrupt::count();
  if (progress == nullptr) return interrupt::sleep_until(end, since);
  const std::string of = " s of " + seconds(total) + " s";
  // Widest line written so far. The text grows, as when 9.9 becomes 10.0, and the final blanking
  // has to cover all of it.
  std::size_t width = 0;
  bool interrupted = false;
  for (auto now = clock::now(); now < end && !interrupted; now = clock::now()) {
    const std::string line = "WAIT " + seconds(now - start) + of;
    width = std::max(width, line.size());
    *progress << '\r' << line << std::flush;
    // For 250 ms the slices end near 100, 200 and 250, because min() keeps the last one from
    // running past the end.
    interrupted = interrupt::sleep_until(std::min(end, now + std::chrono::milliseconds(100)), since);
  }
  *progress << '\r' << std::string(width, ' ') << '\r' << std::flush;
  return interrupted;
}

LineReader::Status LineReader::read_line(std::string& line) {
  return read_line(line, interrupt::count());
}

LineReader::Status LineReader::read_line(std::string& line, unsigned before) {
  for (;;) {
    // Lines are taken from `start_` on; what they leave is dropped once before each read, so that
    // every byte is scanned and moved a bounded number of times.
    if (const std::size_t nl = pending_.find('\n', scanned_); nl != std::string::npos) {
      const std::size_t start = start_;
      // Both indexes pass the newline before any return, so a line refused for its length is
      // already consumed.
      start_ = scanned_ = nl + 1;
      if (dropping_) {
        dropping_ = false;
        continue;
      }
      if (nl - start > kMaxLineBytes) return Status::kTooLong;
      line.assign(pending_, start, nl - start);
      return Status::kLine;
    }
    scanned_ = pending_.size();
    if (!dropping_ && scanned_ - start_ > kMaxLineBytes) {
      // The line is over the limit with no newline yet: it is reported once here, and later calls
      // discard the rest of it.
      dropping_ = true;
      start_ = scanned_;
      return Status::kTooLong;
    }
    if (dropping_) start_ = scanned_;
    // Reached only when no complete line is buffered, so lines already read are still handed out
    // after a signal.
    if (interrupt::count() != before || interrupt::ending_signal() != 0) return Status::kInterrupted;
    pollfd p[2] = {{fd_, POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
    if (poll(p, p[1].fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Status::kEnd;
    }
    if (p[1].revents != 0) interrupt::drain();
    if (p[0].revents == 0) continue;
    pending_.erase(0, start_);
    // The erase shifts the contents, so the index moves too: with start_ 10 and scanned_ 25 the
    // search resumes at 15.
    scanned_ -= start_;
    start_ = 0;
    char buf[1 << 16];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) error_ = errno;
    if (n <= 0) {
      if (pending_.empty() || dropping_) return Status::kEnd;
      // Since start_ is 0 here, pending_ is exactly the unterminated last line.
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return Status::kLine;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool pause(LineReader& in, std::ostream* prompt) {
  // The count is taken before the prompt shows: a Ctrl-C typed as soon as it does ends the pause.
  const unsigned since = interrupt::count();
  if (prompt != nullptr) *prompt << "Press Enter to continue..." << std::flush;
  std::string discarded;
  // End of input and an overlong line end the pause like Enter does; only a signal gives true.
  const bool interrupted = in.read_line(discarded, since) == LineReader::Status::kInterrupted;
  if (interrupted && prompt != nullptr) *prompt << '\n' << std::flush;
  return interrupted;
}

}  // namespace cmdhost
