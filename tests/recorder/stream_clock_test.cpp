// SPDX-License-Identifier: MIT
// The stream clock alone, fed the reads of inputs that misbehave in the ways a capture meets: a
// loss, a host that stalls or reads late at first, a server that is late and then catches up, an
// input that starts late, clock drift. Each case says how many frames of the audio due by the end
// a take holds, and what is lost.
#include "platform/linux/stream_clock.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace audiocmd::platform {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kPerMs = kRate / 1000;
constexpr std::uint64_t kPeriod = 25 * kPerMs;  // what the audio thread asks the input for

// A read every `every_ms` from `first_ms` to `end_ms`, each finding the input `lag_ms(t)` behind
// the time run; none while `reading(t)` is false.
struct Input {
  int first_ms = 40;
  int every_ms = 40;
  int end_ms = 3000;
  std::function<double(int)> lag_ms;
  std::function<bool(int)> reading = [](int) { return true; };
};

struct Case {
  const char* what;
  Input input;
  double fewer_ms;  // the frames due by the end are these fewer than the time run
  double lost_ms;   // lost_frames(), 0 when nothing is to be reported
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

const Case kCases[] = {
    {"steady input", {.lag_ms = [](int) { return 12.0; }}, 0, 0},
    // A step of 20 ms in the lag that stays: 20 ms of audio lost, reported and not waited for.
    {"20 ms lost", {.lag_ms = [](int t) { return t < 1500 ? 12.0 : 32.0; }}, 20, 20},
    // Every read of the first window 30 ms late, then on time: the first window was no latency.
    {"first window late", {.lag_ms = [](int t) { return t < 700 ? 42.0 : 12.0; }}, 0, 0},
    // The host stopped for 1 s from the start: the first read finds ALSA's buffer full (half a
    // second behind), the next one right after it takes the rest.
    {"host stalled at the start",
     {.first_ms = 1000, .every_ms = 20, .lag_ms = [](int t) { return t == 1000 ? 500.0 : 12.0; }},
     0,
     0},
    // A server that falls 300 ms behind for a while and then delivers everything: nothing lost.
    {"late server catching up", {.lag_ms = [](int t) { return t >= 1000 && t < 1700 ? 312.0 : 12.0; }}, 0, 0},
    // An input that delivers nothing for its first 100 ms, then keeps a latency of one period:
    // its audio starts 100 ms after the capture.
    {"input starting 100 ms late",
     {.first_ms = 140, .lag_ms = [](int) { return 125.0; }, .reading = [](int t) { return t >= 140; }},
     100,
     0},
    // A prompt input's latency, up to a period, is no late start.
    {"input with a latency of a period", {.lag_ms = [](int) { return 25.0; }}, 0, 0},
    // Drift: the input's clock off ours by 0.1 %, its lag moving 0.5 ms a window, 10 ms in 10 s,
    // is no loss; the frames due follow it (up to the last whole window).
    {"slow input clock", {.end_ms = 10000, .lag_ms = [](int t) { return 12.0 + 0.001 * t; }}, 10, 0},
    {"fast input clock", {.end_ms = 10000, .lag_ms = [](int t) { return 12.0 - 0.001 * t; }}, -10, 0},
};

class StreamClockCases : public ::testing::TestWithParam<Case> {};

TEST_P(StreamClockCases, FramesDueAndLoss) {
  const Case& c = GetParam();
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
  StreamClock clock;
  clock.start(kRate, start, kPeriod);
  for (int t = c.input.first_ms; t <= c.input.end_ms; t += c.input.every_ms) {
    if (!c.input.reading(t)) continue;
    const auto read =
        static_cast<std::uint64_t>(t * kPerMs - static_cast<std::int64_t>(c.input.lag_ms(t) * kPerMs));
    clock.note(read, at(t));
  }
  const double due = static_cast<double>(clock.frames_due(at(c.input.end_ms))) / kPerMs;
  EXPECT_NEAR(due, c.input.end_ms - c.fewer_ms, 2.0) << "frames due by the end, in ms";
  EXPECT_NEAR(static_cast<double>(clock.lost_frames()) / kPerMs, c.lost_ms, 2.0) << "lost, in ms";
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamClockCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.what;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace audiocmd::platform
