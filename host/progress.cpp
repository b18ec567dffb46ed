// SPDX-License-Identifier: MIT
#include "host/progress.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

CallProgress::CallProgress(std::ostream* out, std::string command, std::optional<std::string> source)
    : out_(out), command_(std::move(command)), source_(std::move(source)) {
  sigemptyset(&blocked_);
  sigaddset(&blocked_, SIGINT);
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
  const auto start = clock::now();
  std::unique_lock lock(mutex_);
  if (out_ == nullptr) {
    done_changed_.wait(lock, [this] { return done_; });
    return;
  }
  if (done_changed_.wait_until(lock, start + std::chrono::milliseconds(500), [this] { return done_; }))
    return;
  std::size_t width = 0;
  do {
    char text[96];
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    int n = std::snprintf(text, sizeof text, "%s %.1f s", command_.c_str(), elapsed);
    if (source_) {
      if (const std::optional<double> fraction = read_fraction(*source_))
        n += std::snprintf(text + n, sizeof text - n, ", %.0f%% of the source read", *fraction * 100);
    }
    const std::string line(text, std::min<std::size_t>(n, sizeof text - 1));
    width = std::max(width, line.size());
    *out_ << '\r' << line << std::string(width - line.size(), ' ') << std::flush;
  } while (!done_changed_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; }));
  *out_ << '\r' << std::string(width, ' ') << '\r' << std::flush;
}

}  // namespace cmdhost
