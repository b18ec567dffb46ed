// SPDX-License-Identifier: MIT
// What the recorder tests need around the real module: a private PulseAudio server started and
// stopped by PID (scripts/audio-server.sh), a known byte pattern fed as ALSA's default capture
// PCM and the fixture that feeds it, takes recorded through the module with errno checked, and WAV
// parsing.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/module_loader.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace audiocmd::test {

// A private server in `dir` that also ends when this test process ends.
class AudioServer {
 public:
  explicit AudioServer(std::string dir) : dir_(std::move(dir)) {}
  ~AudioServer() { stop(); }
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  bool start();
  void stop();
  void kill_now();  // SIGKILL, as a crashing server
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string socket() const { return "unix:" + dir_ + "/run/native"; }
  // Lines of `pactl list short source-outputs`: the capture streams open on the server.
  int capture_streams() const;
  // Runs `pactl ARGS...` against this server; true when it succeeds.
  bool pactl(const std::vector<std::string>& args) const;
  // Suspends or resumes the pattern's clock source: suspended, it delivers nothing, as a device
  // that is asleep, and resumed it delivers from then on.
  bool suspend_pattern_source(bool suspended) const;

 private:
  std::string dir_;
  pid_t pid_ = 0;
};

// Deterministic bytes with no repeats that a dropped, repeated or reordered frame could hide.
std::vector<std::uint8_t> make_pattern(std::size_t size);

// Makes ALSA's "default" capture PCM in this process deliver the bytes of `raw_file`, paced by
// `server`'s clock (PULSE_SERVER is unset so that the pulse hook leaves "default" alone).
void use_pattern_as_default(const AudioServer& server, const std::string& raw_file);
// Makes "default" the server's default source (the 440 Hz sine), as on a desktop.
void use_server_as_default(const AudioServer& server);

struct Wav {
  bool ok = false;  // a 44-byte canonical header whose sizes match the file
  std::string problem;
  std::uint16_t format_tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t rate = 0, avg_bytes = 0;
  std::vector<std::uint8_t> data;
};
Wav read_wav(const std::string& path);

struct Format {
  int channels;
  std::uint32_t rate;
  int bits;
};
void PrintTo(const Format& f, std::ostream* os);

// The start every recording test shares: RECORDINIT in format `f`, then STARTRECORD, each
// returning 0. Use as ASSERT_TRUE(starts_recording(module, f)); a failure names the step and the
// errno it gave.
::testing::AssertionResult starts_recording(const AudioModule& module, const Format& f);
// A whole take: starts_recording(), `ms` milliseconds of capture, then STOPANDSAVE to `wav`
// returning 0.
::testing::AssertionResult records(const AudioModule& module, const Format& f, int ms,
                                   const std::string& wav);

// A private server with a fresh byte pattern fed as "default", in a temporary folder, with TMPDIR
// pointed at an empty spool/ folder in it (restored on destruction).
class PatternSource {
 public:
  PatternSource();
  ~PatternSource();
  std::string raw() const { return tmp.file("pattern.raw"); }
  std::string spool_dir() const { return tmp.file("spool"); }
  bool spool_dir_empty() const;

  TempDir tmp{"rec-test"};
  AudioServer server{tmp.file("srv")};
  bool started = false;
  std::vector<std::uint8_t> pattern = make_pattern(4u << 20);

 private:
  std::string old_tmpdir_;
};

// The fixture of the tests that record the pattern: a PatternSource of the test's own, whose server
// must start.
class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source.started) << "no private audio server (scripts/audio-server.sh)";
  }

  PatternSource source;
};
template <typename Param>
class PatternTestWithParam : public PatternTest, public ::testing::WithParamInterface<Param> {};

// The bytes `raw` fed as the input's frames in format `f` as the module saves them: an input with
// no channel map delivers ALSA's order (FL FR RL RR FC LFE SL SR), which the module puts into WAV
// order (FL FR FC LFE BL BR SL SR) for 3 to 8 channels.
std::vector<std::uint8_t> in_wav_order(const std::vector<std::uint8_t>& raw, const Format& f);

// Checks (gtest) that the WAV at `path` is a canonical PCM file in format `f` whose data are the
// first bytes of `pattern` (in_wav_order()), between `seconds` - 0.3 and `seconds` + 0.35 long.
void expect_pattern_recording(const std::string& path, const Format& f,
                              const std::vector<std::uint8_t>& pattern, double seconds);

// Seconds between two moments.
double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// Checks (gtest) a take against what the save said of it: with `saved` 0 its `held` seconds of
// audio are the `ran` seconds from STARTRECORD to the call (the take ends there and nothing was
// lost); with EIO they are fewer by at least the least loss a save reports (10 ms). What the take
// holds is what the pattern shows, whatever the server's buffer kept.
void expect_loss_as_reported(int saved, double ran, double held);

// Number of threads in this process.
int thread_count();

void sleep_ms(int ms);

// Polls `done` for up to `ms` milliseconds: for what the module does after a command returns.
template <typename Done>
bool eventually(Done done, int ms = 2000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    sleep_ms(20);
  }
  return done();
}

}  // namespace audiocmd::test
