// SPDX-License-Identifier: MIT
// Files of more than two channels come out as stereo: each speaker of the channel mask on its side,
// the centre in both at -3 dB against the front, a named LFE left out, a full-scale input unclipped;
// through the reader and through the module's MP3. A plain header (or a mask of 0) takes the layout
// ffmpeg takes, and mixes as `ffmpeg -ac 2` does, but that no channel is left out: the LFE position
// of a layout no mask named is heard. The module's own 4-channel take is heard whole. Every shape a
// recording can have converts, up to 65535 channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/recording_format.h"
#include "converter/wav_reader.h"
#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrames = 44100;
constexpr double kAmplitude = 0.1;
constexpr double kH = M_SQRT1_2;  // -3 dB

// Channel c carries a tone of its own: whole periods in 1 s and in the first 0.5 s.
double tone_hz(std::size_t channel) {
  return 440 + 170 * static_cast<double>(channel);
}

using Weights = std::vector<std::array<double, 2>>;  // each channel's on the left and the right

struct Layout {
  const char* name;
  int channels;
  std::optional<std::uint32_t> mask;  // extensible with this mask; none: a plain header
  Weights weights;                    // before they are scaled so that the louder side sums to 1
  int unnamed_lfe = -1;               // the channel ffmpeg takes for an LFE the file did not name
  bool ffmpeg = true;                 // ffmpeg -ac 2 mixes it (it has no layout past 8 channels)
};
void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.name;
}

const Layout kLayouts[] = {
    // ffmpeg's layouts for plain headers: 2.1, 4.0, 5.0, 5.1, 6.1, 7.1; past 8, the extensible order.
    {"three_plain", 3, std::nullopt, {{1, 0}, {0, 1}, {kH, kH}}, 2},
    {"four_plain", 4, std::nullopt, {{1, 0}, {0, 1}, {kH, kH}, {0.5, 0.5}}},
    {"five_mask_0", 5, 0, {{1, 0}, {0, 1}, {kH, kH}, {kH, 0}, {0, kH}}},  // as sox writes 5 channels
    {"six_plain", 6, std::nullopt, {{1, 0}, {0, 1}, {kH, kH}, {kH, kH}, {kH, 0}, {0, kH}}, 3},
    {"seven_mask_0", 7, 0, {{1, 0}, {0, 1}, {kH, kH}, {kH, kH}, {0.5, 0.5}, {kH, 0}, {0, kH}}, 3},
    {"eight_plain",
     8,
     std::nullopt,
     {{1, 0}, {0, 1}, {kH, kH}, {kH, kH}, {kH, 0}, {0, kH}, {kH, 0}, {0, kH}},
     3},
    {"nine_plain",
     9,
     std::nullopt,
     {{1, 0}, {0, 1}, {kH, kH}, {kH, kH}, {kH, 0}, {0, kH}, {1, 0}, {0, 1}, {0.5, 0.5}},
     -1,
     false},
    // Named speakers; a named LFE is left out.
    {"five_one_back", 6, 0x3F, {{1, 0}, {0, 1}, {kH, kH}, {0, 0}, {kH, 0}, {0, kH}}},
    {"five_one_side", 6, 0x60F, {{1, 0}, {0, 1}, {kH, kH}, {0, 0}, {kH, 0}, {0, kH}}},
    {"quad_extensible", 4, 0x33, {{1, 0}, {0, 1}, {kH, 0}, {0, kH}}},
    {"five_side_no_lfe", 5, 0x607, {{1, 0}, {0, 1}, {kH, kH}, {kH, 0}, {0, kH}}},
    // Channels past the mask's speakers go to both sides like a centre.
    {"mask_short_of_channels", 4, 0x3, {{1, 0}, {0, 1}, {kH, kH}, {kH, kH}}, -1, false},
};

// The scaled weights: the louder side's sum is 1 (or less, where it was).
Weights scaled(const Weights& w) {
  double sum[2] = {0, 0};
  for (const auto& c : w) sum[0] += c[0], sum[1] += c[1];
  const double scale = 1 / std::max({sum[0], sum[1], 1.0});
  Weights out = w;
  for (auto& c : out) c[0] *= scale, c[1] *= scale;
  return out;
}

// Each channel's tone, kAmplitude of full scale.
std::vector<double> layout_signal(int channels) {
  std::vector<double> out(kFrames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < kFrames; ++i) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c)
      out[i * static_cast<std::size_t>(channels) + c] =
          kAmplitude * std::sin(2 * M_PI * tone_hz(c) * static_cast<double>(i) / kRate);
  }
  return out;
}

std::vector<std::uint8_t> layout_file(const Layout& l, const std::vector<double>& samples, int bits = 16) {
  WavLayout w;
  w.channels = l.channels;
  w.rate = kRate;
  w.bits = bits;
  w.extensible = l.mask.has_value();
  w.channel_mask = l.mask;
  return make_wav(w, samples);
}

struct Stereo {
  Error error;
  converter::WavFormat format;
  std::vector<float> samples;  // interleaved
};

Stereo read_stereo(const std::string& path) {
  Stereo out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    out.error = fail(errno, "test cannot open the file");
    return out;
  }
  converter::WavReader reader;
  out.error = reader.open(file);
  out.format = reader.format();
  std::vector<float> pcm(converter::kMaxFrames * 2);
  for (std::size_t frames = 1; !out.error && frames > 0;) {
    out.error = reader.read(pcm.data(), converter::kMaxFrames, frames);
    out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(frames * 2));
  }
  std::fclose(file);
  return out;
}

// The amplitude of each channel's tone on the left and the right of interleaved stereo, over its
// first `frames` frames, over `amplitude`.
Weights heard(const std::vector<float>& stereo, std::size_t channels, std::size_t frames, double amplitude) {
  std::vector<float> side[2] = {channel_of(stereo, 2, 0), channel_of(stereo, 2, 1)};
  Weights out(channels);
  for (int s = 0; s < 2; ++s) {
    side[s].resize(std::min(side[s].size(), frames));
    for (std::size_t c = 0; c < channels; ++c)
      out[c][s] = tone_amplitude(side[s], kRate, tone_hz(c)) / amplitude;
  }
  return out;
}

// Each tone heard in an MP3 at its weight, within the encoder's error, and not heard (34 dB below
// the front left) where its weight is 0.
void expect_in_mp3(const Weights& got, const Weights& want) {
  for (std::size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    for (int s = 0; s < 2; ++s) {
      if (want[c][s] > 0) {
        EXPECT_NEAR(got[c][s] / want[c][s], 1.0, 0.1) << (s == 0 ? "left" : "right");
      } else {
        EXPECT_LT(got[c][s], 0.02 * want[0][0]) << (s == 0 ? "left" : "right");
      }
    }
  }
}

class MixdownTest : public ::testing::TestWithParam<Layout> {
 protected:
  TempDir dir_{"conv-mixdown"};
};

TEST_P(MixdownTest, ReaderPutsEachSpeakerOnItsSide) {
  const Layout& l = GetParam();
  write_file(dir_.file("in.wav"), layout_file(l, layout_signal(l.channels)));
  const Stereo out = read_stereo(dir_.file("in.wav"));
  ASSERT_EQ(out.error.code, 0) << out.error.why();
  EXPECT_EQ(out.format.channels, 2);
  EXPECT_EQ(out.format.file_channels, l.channels);
  ASSERT_EQ(out.samples.size(), kFrames * 2);
  const Weights want = scaled(l.weights);
  const Weights got = heard(out.samples, want.size(), kFrames, kAmplitude);
  for (std::size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    EXPECT_NEAR(got[c][0], want[c][0], 1e-3) << "on the left";
    EXPECT_NEAR(got[c][1], want[c][1], 1e-3) << "on the right";
  }
}

// ffmpeg -ac 2 gives each channel the same weight against the front left, but for the LFE
// position of a layout the file did not name, which ffmpeg leaves out and we mix in.
TEST_P(MixdownTest, MixesAsFfmpegDoes) {
  const Layout& l = GetParam();
  if (!l.ffmpeg) GTEST_SKIP() << "ffmpeg mixes no such layout to stereo";
  write_file(dir_.file("in.wav"), layout_file(l, layout_signal(l.channels)));
  const ProcessResult ffmpeg =
      run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", dir_.file("in.wav"), "-ac", "2", "-f",
                   "f32le", dir_.file("ffmpeg.raw")});
  ASSERT_EQ(ffmpeg.exit_code, 0) << ffmpeg.err;
  const std::vector<std::uint8_t> raw = read_file(dir_.file("ffmpeg.raw"));
  std::vector<float> theirs(raw.size() / 4);
  std::memcpy(theirs.data(), raw.data(), theirs.size() * 4);
  const Stereo ours = read_stereo(dir_.file("in.wav"));
  ASSERT_EQ(ours.error.code, 0) << ours.error.why();
  ASSERT_EQ(theirs.size(), ours.samples.size());

  const auto channels = static_cast<std::size_t>(l.channels);
  const Weights a = heard(ours.samples, channels, kFrames, kAmplitude);
  const Weights b = heard(theirs, channels, kFrames, kAmplitude);
  for (std::size_t c = 0; c < channels; ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c);
    for (int s = 0; s < 2; ++s) {
      if (static_cast<int>(c) == l.unnamed_lfe) {
        EXPECT_LT(b[c][s], 1e-3) << "ffmpeg mixes in the LFE position";
        EXPECT_NEAR(a[c][s] / a[0][0], kH, 1e-3) << "the LFE position of an unnamed layout is not heard";
      } else {
        EXPECT_NEAR(a[c][s] / a[0][0], b[c][s] / b[0][0], 1e-3) << (s == 0 ? "left" : "right");
      }
    }
  }
}

// The weights are scaled down so that every channel at full scale gives at most full scale: half
// scale everywhere gives half scale on the louder side, not a clipped 1.
TEST_P(MixdownTest, FullScaleInputCannotClip) {
  const Layout& l = GetParam();
  for (const double level : {0.5, -1.0}) {
    SCOPED_TRACE(level);
    write_file(dir_.file("in.wav"),
               layout_file(l, std::vector<double>(100 * static_cast<std::size_t>(l.channels), level), 32));
    const Stereo out = read_stereo(dir_.file("in.wav"));
    ASSERT_EQ(out.error.code, 0) << out.error.why();
    ASSERT_EQ(out.samples.size(), 200u);
    const double louder = std::max(std::fabs(out.samples[0]), std::fabs(out.samples[1]));
    EXPECT_NEAR(louder, std::fabs(level), 1e-5);
  }
}

// Through the module: a stereo MP3 with each channel's tone where the reader put it.
TEST_P(MixdownTest, ConvertsToStereoMp3WithEachChannelOnItsSides) {
  const Layout& l = GetParam();
  write_file(dir_.file("in.wav"), layout_file(l, layout_signal(l.channels)));
  ASSERT_EQ(shared_module().wavtomp3(dir_.file("in.wav"), dir_.file("out.mp3")), 0);
  const DecodedAudio mp3 = decode_mp3(dir_.file("out.mp3"));
  ASSERT_EQ(mp3.error, "");
  ASSERT_EQ(mp3.channels, 2);
  EXPECT_EQ(mp3.frames(), kFrames);
  expect_in_mp3(heard(mp3.samples, l.weights.size(), kFrames, kAmplitude), scaled(l.weights));
}

INSTANTIATE_TEST_SUITE_P(Layouts, MixdownTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// The module's own take of 4 channels (a plain header) from a real capture whose channels carry a
// tone each: in the MP3 every tone is heard, on the sides of ffmpeg's 4.0 (FL FR FC BC).
using OwnTake = PatternTest;
TEST_F(OwnTake, FourChannelRecordingIsHeardWhole) {
  const Format f{4, kRate, 16};
  const Layout& four = kLayouts[1];
  ASSERT_STREQ(four.name, "four_plain");
  const double amplitude = 0.25;
  std::vector<double> tones(3 * kFrames * 4);
  for (std::size_t i = 0; i < tones.size(); ++i)
    tones[i] = amplitude * std::sin(2 * M_PI * tone_hz(i % 4) * static_cast<double>(i / 4) / kRate);
  const std::vector<std::uint8_t> fed = encode_samples(plain_layout(4, kRate, 16), tones);
  write_file(source.raw(), fed);  // what the capture delivers, in place of the byte pattern

  const std::string wav = source.tmp.file("take.wav"), mp3_path = source.tmp.file("take.mp3");
  ASSERT_TRUE(records(shared_module(), f, 1000, wav));
  expect_pattern_recording(wav, f, fed, 1.0);
  ASSERT_EQ(shared_module().wavtomp3(wav, mp3_path), 0);
  const DecodedAudio mp3 = decode_mp3(mp3_path);
  ASSERT_EQ(mp3.error, "");
  ASSERT_EQ(mp3.channels, 2);
  ASSERT_GE(mp3.frames(), kFrames / 2);
  // 0.5 s: whole periods of each tone.
  expect_in_mp3(heard(mp3.samples, 4, kFrames / 2, amplitude), scaled(four.weights));
}

// The widest frames a recording can have (64 KiB: 65535 channels of 8 bits, 16383 of 32), and a
// few channels at the lowest and highest rates, all convert to a stereo MP3 of their length.
TEST(Mixdown, EveryRecordingFormatConverts) {
  TempDir dir("conv-wide");
  const struct {
    int channels;
    std::uint32_t rate;
    int bits;
  } cases[] = {
      {65535, 8000, 8},  {32767, 8000, 16}, {21845, 8000, 24},
      {16383, 8000, 32}, {3, 100, 16},      {3, 768000, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.rate << " Hz, " << c.bits << " bits");
    ASSERT_TRUE(possible_recording_format(c.channels, c.rate, c.bits));
    const std::size_t frames = c.rate >= 8000 ? c.rate / 20 : c.rate;  // 50 ms, or 1 s
    std::vector<double> samples(frames * static_cast<std::size_t>(c.channels));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.5 * std::sin(0.01 * static_cast<double>(i));
    WavLayout w;
    w.channels = c.channels;
    w.rate = c.rate;
    w.bits = c.bits;
    write_file(dir.file("in.wav"), make_wav(w, samples));
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);
    const DecodedAudio mp3 = decode_mp3(dir.file("out.mp3"));
    ASSERT_EQ(mp3.error, "");
    EXPECT_EQ(mp3.channels, 2);
    EXPECT_NEAR(static_cast<double>(mp3.frames()) / static_cast<double>(mp3.rate),
                static_cast<double>(frames) / c.rate, 0.002);
  }
}

}  // namespace
}  // namespace audiocmd::test
