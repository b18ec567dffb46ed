// SPDX-License-Identifier: MIT
// How far a capture's input lags the time the capture has run, from the stream's own timing: its
// rate and its start. After each read that took all the input held, the lag is the frames due by
// then (time since the start times the rate) less the frames read. A server delivers in fragments
// and a little late, so the lag of one read varies by a fragment; its smallest value over a window
// of reads is the input's latency. That moves only slowly (clock drift) until audio is lost: then
// it steps up by what was lost, for good, whatever the server or ALSA said. A late server that
// then delivers everything steps up only until it has caught up.
//
// Two things make a window's least lag higher than the latency without any audio lost, and the
// clock tells them apart by what follows:
// - Every read of the window was late (the host stalled or starved): a later window shows less
//   lag. The reference then drops to it (re-based), as the earlier one was never the latency.
// - The input delivered nothing at first (a device waking from suspend): the lag stays high from
//   the first read on. Its audio starts that much after the capture, so the frames due by a time
//   are fewer by the lag beyond what a prompt input shows (one period, the fragment it is asked
//   for).
//
// Used by the audio thread alone.
#pragma once

#include <chrono>
#include <cstdint>

namespace audiocmd::platform {

class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A capture at `rate` frames a second that started at `start`, from an input asked for
  // fragments of `period` frames.
  void start(std::uint32_t rate, time_point start, std::uint64_t period);

  // After a read that left nothing waiting: `frames` read in all by `now`.
  void note(std::uint64_t frames, time_point now);

  // Frames a capture that loses nothing holds of the audio due by `t`: the frames due by then in
  // the stream's timing, less the input's late start, less what it has lost so far (a loss the
  // windows show) and less the drift of its latency since the first window.
  std::uint64_t frames_due(time_point t) const;

  // Audio lost so far, in frames: the lag of the last whole window and of the one running above the
  // latency, when that is at least loss_threshold() (else 0).
  std::uint64_t lost_frames() const;

  // The least loss reported: 10 ms of audio.
  std::uint64_t loss_threshold() const { return rate_ / 100; }

 private:
  std::int64_t lag(std::uint64_t frames, time_point now) const;
  void end_window();
  std::int64_t excess() const;

  std::uint32_t rate_ = 1;
  std::int64_t period_ = 0;
  std::int64_t drift_step_ = 0;  // the most a window's latency moves by drift alone
  time_point start_{};
  time_point window_end_{};
  bool window_open_ = false;     // a window begins with the first read after the last one ended
  bool have_reference_ = false;  // a whole window has been seen
  std::int64_t base_ = 0;        // the latency the capture started with
  std::int64_t reference_ = 0;   // the latency now: base_ and the drift since
  std::int64_t window_min_ = INT64_MAX;
  std::int64_t last_window_min_ = INT64_MAX;
};

}  // namespace audiocmd::platform
