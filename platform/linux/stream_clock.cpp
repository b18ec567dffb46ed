// SPDX-License-Identifier: MIT
#include "stream_clock.h"

#include <algorithm>

#include "capture_settings.h"

namespace audiocmd::platform {

void StreamClock::start(std::uint32_t rate, time_point start) {
  rate_ = rate > 0 ? rate : 1;
  start_ = start;
  window_end_ = start + std::chrono::milliseconds(kLatencyWindowMillis);
  have_reference_ = false;
  first_ = reference_ = 0;
  window_min_ = last_window_min_ = INT64_MAX;
}

std::int64_t StreamClock::lag(std::uint64_t frames, time_point now) const {
  const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
  const auto due = static_cast<std::int64_t>(static_cast<double>(ran) * rate_ / 1e6);
  return due - static_cast<std::int64_t>(frames);
}

void StreamClock::note(std::uint64_t frames, time_point now) {
  if (now >= window_end_ && window_min_ != INT64_MAX) {
    // A window ends: its least lag is the latency then.
    if (!have_reference_) {
      first_ = reference_ = window_min_;
      have_reference_ = true;
    } else if (window_min_ - reference_ < static_cast<std::int64_t>(loss_threshold())) {
      reference_ = window_min_;  // drift, or a latency that has come down
    }
    last_window_min_ = window_min_;
    window_min_ = INT64_MAX;
    while (window_end_ <= now) window_end_ += std::chrono::milliseconds(kLatencyWindowMillis);
  }
  window_min_ = std::min(window_min_, lag(frames, now));
}

std::int64_t StreamClock::excess() const {
  if (!have_reference_) return 0;
  // The lag now, over a whole window at least: a window just begun may hold only a late read.
  const std::int64_t now = std::min(window_min_, last_window_min_);
  if (now == INT64_MAX) return 0;
  const std::int64_t over = now - reference_;
  return over >= static_cast<std::int64_t>(loss_threshold()) ? over : 0;
}

std::uint64_t StreamClock::lost_frames() const {
  return static_cast<std::uint64_t>(excess());
}

std::uint64_t StreamClock::frames_due(time_point t) const {
  const std::int64_t drift = have_reference_ ? reference_ - first_ : 0;
  const std::int64_t due = lag(0, t) - drift - excess();
  return due > 0 ? static_cast<std::uint64_t>(due) : 0;
}

}  // namespace audiocmd::platform
