// SPDX-License-Identifier: MIT
#include "host/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/interrupt.h"

namespace cmdhost {

namespace {

// The "rchar" count of a /proc io file (bytes passed to read() and its kin), and how many bytes the
// reading of the file itself took, which the count does not hold yet.
struct ReadCount {
  std::uint64_t rchar;
  std::uint64_t own;
};

std::optional<ReadCount> read_count(const char* file) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  if (std::strncmp(text, "rchar:", 6) != 0) return std::nullopt;
  return ReadCount{std::strtoull(text + 6, nullptr, 10), static_cast<std::uint64_t>(n)};
}

// Bytes read by the threads of this process other than the calling one.
std::optional<std::uint64_t> read_by_others() {
  const std::optional<ReadCount> mine = read_count("/proc/thread-self/io");
  const std::optional<ReadCount> all = read_count("/proc/self/io");
  if (!mine || !all || all->rchar < mine->rchar + mine->own) return std::nullopt;
  return all->rchar - mine->rchar - mine->own;
}

}  // namespace

SourceProgress::SourceProgress(const std::string& path) {
  struct stat source {};
  if (stat(path.c_str(), &source) != 0 || !S_ISREG(source.st_mode) || source.st_size <= 0) return;
  size_ = static_cast<std::uint64_t>(source.st_size);
  start_ = read_by_others();
}

std::optional<double> SourceProgress::fraction() {
  if (!start_) return std::nullopt;
  const std::optional<std::uint64_t> now = read_by_others();
  if (!now) return std::nullopt;
  const double read = now > start_ ? static_cast<double>(*now - *start_) : 0.0;
  shown_ = std::max(shown_, std::min(1.0, read / static_cast<double>(size_)));
  return shown_;
}

CallProgress::CallProgress(std::ostream* out, std::string command, std::optional<std::string> source,
                           std::ostream* notes, std::string then, bool may_end)
    : out_(out),
      command_(std::move(command)),
      source_(std::move(source)),
      notes_(notes),
      then_(std::move(then)),
      may_end_(may_end) {
  sigemptyset(&blocked_);
  for (int number : interrupt::kSignals) sigaddset(&blocked_, number);
  thread_ = std::thread([this] {
    pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
    {
      // The share is counted by the thread that asks for it, from before the call reads anything.
      std::lock_guard lock(mutex_);
      if (source_) read_.emplace(*source_);
      counting_ = true;
    }
    done_changed_.notify_all();
    show();
  });
  // Only a call with a source waits for the count to be taken (a few microseconds more per call).
  if (source_) {
    std::unique_lock lock(mutex_);
    done_changed_.wait(lock, [&] { return counting_; });
  }
  pthread_sigmask(SIG_BLOCK, &blocked_, nullptr);
}

CallProgress::~CallProgress() {
  pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
  {
    // Setting the flag under the mutex keeps show() from missing the notification between its
    // check and its wait, which would delay the join until the next timeout.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_changed_.notify_all();
  thread_.join();
}

void CallProgress::show() {
  using clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const auto start = clock::now();
  auto next_line = start + milliseconds(500);
  const unsigned at_start = interrupt::count();
  unsigned signals = at_start;
  std::size_t width = 0;
  std::unique_lock lock(mutex_);
  // Wakes ten times a second for a signal; the line is redrawn five times a second.
  while (!done_changed_.wait_for(lock, milliseconds(100), [this] { return done_; })) {
    const auto now = clock::now();
    const bool note = notes_ != nullptr && interrupt::count() != signals;
    if (!note && (out_ == nullptr || now < next_line)) continue;
    // How far the source is read, or -1 when that is not known.
    const double fraction = read_ ? read_->fraction().value_or(-1) : -1;
    if (note) {
      signals = interrupt::count();
      if (width != 0) *out_ << '\r' << std::string(width, ' ') << '\r';
      width = 0;
      const int ending = interrupt::ending_signal();
      if (may_end_ && (ending != 0 || signals - at_start >= 2)) {
        *notes_ << "cmdhost: " << command_ << " abandoned: cmdhost ends\n" << std::flush;
        interrupt::end_now(ending != 0 ? ending : SIGINT);
      }
      char left[64] = "";
      if (fraction >= 0)
        std::snprintf(left, sizeof left, " (%.0f%% of the source left)", (1 - fraction) * 100);
      const std::string then = interrupt::ending_signal() != 0 ? "cmdhost ends" : then_;
      *notes_ << "cmdhost: " << command_ << " cannot be stopped: it runs to its end" << left
              << (then.empty() ? "" : ", then " + then)
              << (may_end_ && interrupt::ending_signal() == 0 ? " (Ctrl-C again ends cmdhost)" : "") << '\n'
              << std::flush;
      next_line = now;
    }
    if (out_ == nullptr) continue;
    next_line = now + milliseconds(200);
    char text[96];
    const double elapsed = std::chrono::duration<double>(now - start).count();
    int n = std::snprintf(text, sizeof text, "%s %.1f s", command_.c_str(), elapsed);
    if (fraction >= 0)
      n += std::snprintf(text + n, sizeof text - n, ", %.0f%% of the source read", fraction * 100);
    const std::string line(text, std::min<std::size_t>(n, sizeof text - 1));
    width = std::max(width, line.size());
    *out_ << '\r' << line << std::string(width - line.size(), ' ') << std::flush;
  }
  if (out_ != nullptr && width != 0) *out_ << '\r' << std::string(width, ' ') << '\r' << std::flush;
}

}  // namespace cmdhost
