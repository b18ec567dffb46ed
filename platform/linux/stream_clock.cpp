// SPDX-License-Identifier: MIT
#include "stream_clock.h"

#include <algorithm>

#include "capture_settings.h"

namespace audiocmd::platform {

void StreamClock::start(std::uint32_t rate, time_point start, std::uint64_t period) {
  rate_ = rate > 0 ? rate : 1;
  period_ = static_cast<std::int64_t>(period);
  drift_step_ = static_cast<std::int64_t>(rate_) * kDriftStepMicros / 1000000;
  start_ = start;
  window_open_ = false;
  have_reference_ = false;
  base_ = reference_ = 0;
  window_min_ = last_window_min_ = INT64_MAX;
}

std::int64_t StreamClock::lag(std::uint64_t frames, time_point now) const {
  const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
  const auto due = static_cast<std::int64_t>(static_cast<double>(ran) * rate_ / 1e6);
  return due - static_cast<std::int64_t>(frames);
}

void StreamClock::note(std::uint64_t frames, time_point now) {
  // A window spans kLatencyWindowMillis of reads from its first one: after a stall the next window
  // begins with the first read after it, which took everything the stall held back.
  if (window_open_ && now >= window_end_) end_window();
  if (!window_open_) {
    window_open_ = true;
    window_end_ = now + std::chrono::milliseconds(kLatencyWindowMillis);
  }
  window_min_ = std::min(window_min_, lag(frames, now));
}

// A window ends: its least lag is the latency then, unless every read of it was late or audio was
// lost.
void StreamClock::end_window() {
  const std::int64_t m = window_min_;
  if (!have_reference_) {
    base_ = reference_ = m;
    have_reference_ = true;
  } else if (m < reference_ - drift_step_) {
    // Less lag than the reference by more than drift makes: the reads the reference came from
    // were all late. The start was that much earlier too; the drift found so far stays.
    base_ -= reference_ - m;
    reference_ = m;
  } else if (m <= reference_ + drift_step_) {
    reference_ = m;  // drift
  }
  // More lag than drift makes is audio lost, or a window of late reads that the next one shows:
  // the reference stays where it is.
  last_window_min_ = m;
  window_min_ = INT64_MAX;
  window_open_ = false;
}

std::int64_t StreamClock::excess() const {
  if (!have_reference_) return 0;
  // The lag now, over a whole window at least: a window just begun may hold only a late read.
  const std::int64_t over = std::min(window_min_, last_window_min_) - reference_;
  return over >= static_cast<std::int64_t>(loss_threshold()) ? over : 0;
}

std::uint64_t StreamClock::lost_frames() const {
  return static_cast<std::uint64_t>(excess());
}

std::uint64_t StreamClock::frames_due(time_point t) const {
  // Before a whole window, the reads so far stand in for it.
  const bool provisional = !have_reference_ && window_min_ != INT64_MAX;
  const std::int64_t base = provisional ? window_min_ : base_;
  const std::int64_t late_start =
      have_reference_ || provisional ? std::max<std::int64_t>(base - period_, 0) : 0;
  const std::int64_t drift = have_reference_ ? reference_ - base_ : 0;
  const std::int64_t due = lag(0, t) - late_start - drift - excess();
  return due > 0 ? static_cast<std::uint64_t>(due) : 0;
}

}  // namespace audiocmd::platform
