// SPDX-License-Identifier: MIT
// How far a capture's input lags the time the capture has run, from the stream's own timing: its
// rate and its start. After each read that took all the input held, the lag is the frames due by
// then (time since the start times the rate) less the frames read. A server delivers in fragments
// and a little late, so the lag of one read varies by a fragment; its smallest value over a window
// of reads is the input's latency, which moves only slowly (clock drift) until audio is lost: then
// it steps up by what was lost, for good, whatever the server or ALSA said. A late server that
// then delivers everything steps up only until it has caught up.
//
// Used by the audio thread alone.
#pragma once

#include <chrono>
#include <cstdint>

namespace audiocmd::platform {

class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A capture at `rate` frames a second that started at `start`.
  void start(std::uint32_t rate, time_point start);

  // After a read that left nothing waiting: `frames` read in all by `now`.
  void note(std::uint64_t frames, time_point now);

  // Frames a capture that loses nothing holds of the audio due by `t`: the frames due by then in
  // the stream's timing, less what the input has lost so far (a loss the windows show) and less
  // the drift of its latency since the first window.
  std::uint64_t frames_due(time_point t) const;

  // Audio lost so far, in frames: the lag of the last whole window and of the one running above the
  // latency, when that is at least loss_threshold() (else 0).
  std::uint64_t lost_frames() const;

  // The least loss reported: 10 ms of audio.
  std::uint64_t loss_threshold() const { return rate_ / 100; }

 private:
  std::int64_t lag(std::uint64_t frames, time_point now) const;
  std::int64_t excess() const;

  std::uint32_t rate_ = 1;
  time_point start_{};
  time_point window_end_{};
  bool have_reference_ = false;
  std::int64_t first_ = 0;      // the first window's latency
  std::int64_t reference_ = 0;  // the latency, following drift in steps below the threshold
  std::int64_t window_min_ = INT64_MAX;
  std::int64_t last_window_min_ = INT64_MAX;
};

}  // namespace audiocmd::platform
