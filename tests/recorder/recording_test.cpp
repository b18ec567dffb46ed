// SPDX-License-Identifier: MIT
// Recordings through the real module and through cmdhost, from a known byte pattern fed as ALSA's
// default capture PCM in real time: the saved WAV must hold exactly the first bytes of the pattern,
// under the right header, and as many of them as the time between STARTRECORD and STOPANDSAVE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/recorder/recording_env.h"

namespace audiocmd::test {
namespace {

using BitExact = PatternTestWithParam<Format>;

TEST_P(BitExact, ModuleSavesExactlyWhatWasCaptured) {
  const Format f = GetParam();
  const AudioModule module;
  const std::string wav = source.tmp.file("out.wav");
  ASSERT_TRUE(records(module, f, 1200, wav));
  expect_pattern_recording(wav, f, source.pattern, 1.2);
  EXPECT_TRUE(source.spool_dir_empty()) << "spool left behind";
  EXPECT_EQ(source.server.capture_streams(), 0) << "input not released";
}

INSTANTIATE_TEST_SUITE_P(Formats, BitExact,
                         ::testing::Values(Format{1, 8000, 8}, Format{2, 44100, 16}, Format{2, 48000, 24},
                                           Format{2, 44100, 32}, Format{1, 22050, 16}, Format{6, 96000, 24}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.channels) + "ch_" + std::to_string(f.rate) + "Hz_" +
                                  std::to_string(f.bits) + "bit";
                         });

// A save made while capture runs holds the audio up to the save, not only up to the last full
// period the capture thread happened to read (up to an eighth of a second less).
using SaveWhileCapturing = PatternTest;
TEST_F(SaveWhileCapturing, HoldsTheAudioUpToTheSave) {
  const Format f{2, 44100, 16};
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, f));
  const auto started = std::chrono::steady_clock::now();
  sleep_ms(1060);  // not a whole number of periods
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string wav = source.tmp.file("out.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  expect_pattern_recording(wav, f, source.pattern, elapsed);
  const double got = static_cast<double>(read_wav(wav).data.size()) / (4.0 * f.rate);
  std::printf("saved %.3f s of %.3f s\n", got, elapsed);
  // The server delivers in fragments of at most 20 ms; allow for a late one.
  EXPECT_GT(got, elapsed - 0.06) << "the save left out audio the input already held";
}

// A take longer than the capture ring (256 KiB, 16.4 s at 8000 Hz mono 16-bit), so that the ring
// wraps while capturing: saved whole and in order.
using LongTake = PatternTest;
TEST_F(LongTake, LongerThanTheCaptureRingIsSavedBitExact) {
  const Format f{1, 8000, 16};
  const AudioModule module;
  const std::string wav = source.tmp.file("long.wav");
  ASSERT_TRUE(records(module, f, 17000, wav));
  expect_pattern_recording(wav, f, source.pattern, 17.0);
}

// The documented way in: a script through the host runner.
using HostRunner = PatternTest;
TEST_F(HostRunner, RecordsThePatternBitExact) {
  const std::string wav = source.tmp.file("host out.wav");
  const std::string script = source.tmp.file("record.bas");
  std::ofstream(script) << "' two seconds of CD-format audio\n"
                           "RECORDINIT 2, 44100, 16\n"
                           "STARTRECORD\n"
                           "WAIT 2000\n"
                           "STOPANDSAVE \""
                        << wav << "\"\n";
  const ProcessResult host = run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, script});
  ASSERT_EQ(host.exit_code, 0) << host.err;
  expect_pattern_recording(wav, Format{2, 44100, 16}, source.pattern, 2.0);
}

}  // namespace
}  // namespace audiocmd::test
