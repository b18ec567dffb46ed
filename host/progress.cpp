// SPDX-License-Identifier: MIT
#include "host/progress.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "host/interrupt.h"

namespace cmdhost {

std::optional<double> read_fraction(const std::string& path) {
  struct stat source {};
  if (stat(path.c_str(), &source) != 0 || !S_ISREG(source.st_mode) || source.st_size <= 0)
    return std::nullopt;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<double> best;
  while (const dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const std::string fd = entry->d_name;
    struct stat open_file {};
    if (stat(("/proc/self/fd/" + fd).c_str(), &open_file) != 0 || open_file.st_dev != source.st_dev ||
        open_file.st_ino != source.st_ino)
      continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("pos:")) continue;
      const double fraction =
          std::min(1.0, static_cast<double>(std::strtoull(line.c_str() + 4, nullptr, 10)) / source.st_size);
      best = std::max(best.value_or(0.0), fraction);
    }
  }
  closedir(fds);
  return best;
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
    show();
  });
  pthread_sigmask(SIG_BLOCK, &blocked_, nullptr);
}

CallProgress::~CallProgress() {
  pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
  {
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
    const double fraction = source_ ? read_fraction(*source_).value_or(-1) : -1;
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
