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
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 0; })) << "input not released";
}

INSTANTIATE_TEST_SUITE_P(Formats, BitExact,
                         ::testing::Values(Format{1, 8000, 8}, Format{2, 44100, 16}, Format{2, 48000, 24},
                                           Format{2, 44100, 32}, Format{1, 22050, 16}, Format{6, 96000, 24}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.channels) + "ch_" + std::to_string(f.rate) + "Hz_" +
                                  std::to_string(f.bits) + "bit";
                         });

// A take ends at the STOPANDSAVE call: it holds the audio due by the call, which the input delivers
// a little later (the server's latency and a fragment), and nothing after it. Saved length against
// the time from STARTRECORD's return to the call, a few takes in 16 and 24 bits.
using TakeEnd = PatternTestWithParam<Format>;

TEST_P(TakeEnd, EndsAtTheSaveCall) {
  constexpr double kBound = 0.030;
  const Format f = GetParam();
  const AudioModule module;
  for (const int ms : {1000, 1060, 1333}) {  // not whole numbers of fragments
    ASSERT_EQ(module.recordinit(f.channels, f.rate, f.bits), 0);
    ASSERT_EQ(module.startrecord(), 0);
    const auto started = std::chrono::steady_clock::now();
    sleep_ms(ms);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string wav = source.tmp.file("out.wav");
    ASSERT_EQ(module.stopandsave(wav), 0);
    expect_pattern_recording(wav, f, source.pattern, elapsed);
    const double got = static_cast<double>(read_wav(wav).data.size()) /
                       (f.rate * static_cast<unsigned>(f.channels * f.bits / 8));
    std::printf("saved %.4f s of %.4f s: %+.1f ms\n", got, elapsed, (got - elapsed) * 1000);
    EXPECT_NEAR(got, elapsed, kBound);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TakeEnd, ::testing::Values(Format{2, 44100, 16}, Format{2, 48000, 24}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.rate) + "Hz_" + std::to_string(f.bits) + "bit";
                         });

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
