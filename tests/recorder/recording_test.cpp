// SPDX-License-Identifier: MIT
// Recordings through the real module and through cmdhost, from a known byte pattern fed as ALSA's
// default capture PCM in real time: the saved WAV must hold exactly the first bytes of the pattern,
// under the right header, and as many of them as the time between STARTRECORD and STOPANDSAVE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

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

// Channels in WAV order through the desktop path. A null sink of the audio server whose channels
// are the speaker positions a WAV file of that many channels has (played by paplay from an
// extensible WAV naming them), a distinct tone at each position, recorded from its monitor through
// ALSA's pulse plug-in, which delivers ALSA's order: each tone must land in its position's WAV
// channel. The plug-in's map has no position for a 3rd or 7th channel (an auxiliary one, silent).
struct Positions {
  int channels;
  std::uint32_t mask;  // WAVE_FORMAT_EXTENSIBLE's speaker bits, in WAV order
  const char* pa_map;  // the same positions as PulseAudio names them
  bool last_has_no_position;
};

void PrintTo(const Positions& p, std::ostream* os) {
  *os << p.channels << " channels";
}

using ChannelOrder = ::testing::TestWithParam<Positions>;

TEST_P(ChannelOrder, EachPositionLandsInItsWavChannel) {
  const Positions& p = GetParam();
  TempDir tmp{"rec-test"};
  AudioServer server{tmp.file("srv")};
  ASSERT_TRUE(server.start());
  use_server_as_default(server);
  // As the server's own sinks, without rewinds, and with a player asking a short latency: the
  // monitor then delivers what the sink plays at once (with rewinds, or paplay's default latency
  // of 2 s, it ran over a second late: an empty take).
  ASSERT_TRUE(
      server.pactl({"load-module", "module-null-sink", "sink_name=positions", "rate=48000", "norewinds=1",
                    "channels=" + std::to_string(p.channels), std::string("channel_map=") + p.pa_map}));
  ASSERT_TRUE(server.pactl({"set-default-source", "positions.monitor"}));
  std::vector<double> freqs;
  for (int c = 0; c < p.channels; ++c) freqs.push_back(300 + 150 * c);
  const std::string source = tmp.file("positions.wav");
  WavLayout layout;
  layout.channels = p.channels;
  layout.rate = 48000;
  layout.extensible = true;
  layout.channel_mask = p.mask;
  write_file(source, make_wav(layout, make_tone(48000 * 6, 48000, freqs)));
  const Child player({"paplay", "--latency-msec=20", "-d", "positions", source}, "",
                     {"PULSE_SERVER=" + server.socket()});
  sleep_ms(500);  // the player's stream is up and the sink plays it
  const AudioModule module;
  const std::string wav = tmp.file("positions-recorded.wav");
  ASSERT_TRUE(records(module, Format{p.channels, 48000, 16}, 1000, wav));
  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  std::vector<float> samples(w.data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        static_cast<float>(static_cast<std::int16_t>(w.data[2 * i] | w.data[2 * i + 1] << 8)) / 32768.0f;
  }
  for (int c = 0; c < p.channels; ++c) {
    SCOPED_TRACE("WAV channel " + std::to_string(c));
    std::vector<float> channel = channel_of(samples, p.channels, c);
    channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(channel.size() / 4));
    if (p.last_has_no_position && c == p.channels - 1) {
      EXPECT_LT(rms(channel), 0.01) << "another position's tone in a channel with none";
    } else {
      // Its own tone, louder than any other position's (PulseAudio mixes a position its stream
      // lacks into the fronts: the 3-channel centre).
      const double own = tone_amplitude(channel, 48000, freqs[static_cast<std::size_t>(c)]);
      EXPECT_GT(own, 0.2) << "this WAV position's tone is missing";
      for (int k = 0; k < p.channels; ++k) {
        if (k == c) continue;
        EXPECT_LT(tone_amplitude(channel, 48000, freqs[static_cast<std::size_t>(k)]), own)
            << "channel " << k << "'s tone";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelOrder,
    ::testing::Values(
        Positions{3, 0x7, "front-left,front-right,front-center", true},
        Positions{4, 0x33, "front-left,front-right,rear-left,rear-right", false},
        Positions{5, 0x37, "front-left,front-right,front-center,rear-left,rear-right", false},
        Positions{6, 0x3F, "front-left,front-right,front-center,lfe,rear-left,rear-right", false},
        Positions{7, 0x13F, "front-left,front-right,front-center,lfe,rear-left,rear-right,rear-center", true},
        Positions{8, 0x63F,
                  "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right",
                  false}),
    [](const auto& info) { return std::to_string(info.param.channels) + "_channels"; });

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
