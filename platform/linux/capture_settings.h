// SPDX-License-Identifier: MIT
// What the capture layer's parts agree on: its timings and sizes (each written here once), why a
// capture ended, and the faults tests may inject.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace audiocmd::platform {

// How long a command may take in all, its waits for the audio thread included; past it the input
// is given up. A wait outside any command (tests of the device alone) is bounded by it too.
inline constexpr int kAnswerMillis = 1500;

inline constexpr unsigned kBufferMicros = 500000;  // ALSA buffer: 0.5 s, like arecord
// Periods of 25 ms: what the input has delivered is read within one, so a server that dies takes
// no more with it than that and its own latency (periods of 125 ms lost up to 155 ms at a kill).
inline constexpr unsigned kPeriodMicros = 25000;
inline constexpr int kLongestWaitMillis = 500;  // a wait for input is cut at this, whatever it waits for
inline constexpr double kRingSeconds = 10.0;    // disk stall ridden out on top of the server's own buffer
inline constexpr std::size_t kRingMin = 256u << 10;
inline constexpr std::size_t kRingMax = 32u << 20;
inline constexpr int kMaxRecoveriesWithoutData = 50;
// At most one spool write a second; a save flushes at once.
inline constexpr int kWriterWakeMillis = 1000;
// A save waits this long at most after its call for the audio due by the call to arrive; what has
// not arrived by then is lost.
inline constexpr int kDrainMillis = 250;
// What the save waits on top for the audio thread to answer at the end of that time.
inline constexpr int kDrainSlackMillis = 50;
// The window over which the input's least lag is its latency (stream_clock.h): some fragments.
inline constexpr int kLatencyWindowMillis = 500;
// The most the latency moves from one window to the next by clock drift alone (4000 ppm, well
// past what sound cards' clocks drift); a larger move is a loss, or reads that were late.
inline constexpr int kDriftStepMicros = 2000;

// Starts the calling thread's command budget: every wait of a device on this thread ends by
// kAnswerMillis from now, however many it makes. answer_deadline() is that moment, or kAnswerMillis
// from the wait itself when no command runs.
void begin_command_budget() noexcept;
std::chrono::steady_clock::time_point answer_deadline() noexcept;

// Why a capture ended (or that it still runs).
enum class CaptureEnd { running, stopped, end_position, device_lost, spool_failed };

// Faults a test sets before record(), each off at its default.
struct CaptureFaults {
  // The capture's byte count starts here (rounded down to whole frames), as if that much audio had
  // been captured already: the spool begins with a hole of that size. For takes past the RIFF size
  // limit without the hours of audio they take.
  std::uint64_t start_bytes = 0;
  // The spool writer sleeps this long before its first write, as a stalled disk would.
  int writer_stall_ms = 0;
  // The audio thread stops reading for `capture_stall_ms` once `capture_stall_after` frames are
  // captured, as a thread starved of the CPU would, so that the input overruns.
  std::uint64_t capture_stall_after = 0;
  int capture_stall_ms = 0;
};

}  // namespace audiocmd::platform
