// SPDX-License-Identifier: MIT
// Files of more than two channels come out as stereo: each speaker of the channel mask (or of a
// plain header's default order) on its side, the centre in both at -3 dB against the front, the LFE
// left out, a full-scale input unclipped; through the reader and through the module's MP3. Every
// shape a recording can have converts, up to 65535 channels.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/recording_format.h"
#include "converter/wav_reader.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrames = 44100;
constexpr double kFrontLeftHz = 440, kCentreHz = 1100, kLfeHz = 55,
                 kBackLeftHz = 735;  // whole periods in 1 s

struct Layout {
  const char* name;
  int channels;
  std::optional<std::uint32_t> mask;       // extensible with this mask; none: a plain header
  int front_left, centre, lfe, back_left;  // channel indices, -1 where the layout has none
};
void PrintTo(const Layout& l, std::ostream* os) {
  *os << l.name;
}

const Layout kLayouts[] = {
    {"three_plain", 3, std::nullopt, 0, 2, -1, -1},  // FL FR FC
    {"four_plain", 4, std::nullopt, 0, 2, 3, -1},    // FL FR FC LFE
    {"five_one_back", 6, 0x3F, 0, 2, 3, 4},          // FL FR FC LFE BL BR
    {"five_one_side", 6, 0x60F, 0, 2, 3, 4},         // FL FR FC LFE SL SR
    {"quad_extensible", 4, 0x33, 0, -1, -1, 2},      // FL FR BL BR
    {"five_side_no_lfe", 5, 0x607, 0, 2, -1, 3},     // FL FR FC SL SR
};

// A tone in each of the layout's front left, centre, LFE and back left channels, 0.3 of full
// scale, silence elsewhere.
std::vector<double> layout_signal(const Layout& l) {
  std::vector<double> out(kFrames * static_cast<std::size_t>(l.channels), 0.0);
  const std::pair<int, double> tones[] = {
      {l.front_left, kFrontLeftHz}, {l.centre, kCentreHz}, {l.lfe, kLfeHz}, {l.back_left, kBackLeftHz}};
  for (const auto& [channel, hz] : tones) {
    if (channel < 0) continue;
    for (std::size_t i = 0; i < kFrames; ++i)
      out[i * static_cast<std::size_t>(l.channels) + static_cast<std::size_t>(channel)] =
          0.3 * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate);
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

class MixdownTest : public ::testing::TestWithParam<Layout> {
 protected:
  TempDir dir_{"conv-mixdown"};
};

TEST_P(MixdownTest, ReaderPutsEachSpeakerOnItsSide) {
  const Layout& l = GetParam();
  write_file(dir_.file("in.wav"), layout_file(l, layout_signal(l)));
  const Stereo out = read_stereo(dir_.file("in.wav"));
  ASSERT_EQ(out.error.code, 0) << out.error.why();
  EXPECT_EQ(out.format.channels, 2);
  EXPECT_EQ(out.format.file_channels, l.channels);
  ASSERT_EQ(out.samples.size(), kFrames * 2);
  const std::vector<float> left = channel_of(out.samples, 2, 0), right = channel_of(out.samples, 2, 1);

  EXPECT_GT(tone_amplitude(left, kRate, kFrontLeftHz), 0.05);
  EXPECT_LT(tone_amplitude(right, kRate, kFrontLeftHz), 1e-4) << "front left leaks to the right";
  if (l.centre >= 0) {
    const double c = tone_amplitude(left, kRate, kCentreHz);
    EXPECT_GT(c, 0.05);
    EXPECT_NEAR(tone_amplitude(right, kRate, kCentreHz), c, 1e-4) << "centre not in both sides alike";
    // BS.775: the centre at -3 dB against the front.
    EXPECT_NEAR(tone_amplitude(left, kRate, kFrontLeftHz) / c, std::sqrt(2.0), 1e-3);
  }
  if (l.lfe >= 0) {
    EXPECT_LT(tone_amplitude(left, kRate, kLfeHz), 1e-4) << "LFE mixed in";
    EXPECT_LT(tone_amplitude(right, kRate, kLfeHz), 1e-4) << "LFE mixed in";
  }
  if (l.back_left >= 0) {
    EXPECT_NEAR(tone_amplitude(left, kRate, kBackLeftHz) / tone_amplitude(left, kRate, kFrontLeftHz),
                std::sqrt(0.5), 1e-3);
    EXPECT_LT(tone_amplitude(right, kRate, kBackLeftHz), 1e-4) << "back left leaks to the right";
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

// Through the module: a stereo MP3 with the front left on the left alone and the centre in both.
TEST_P(MixdownTest, ConvertsToStereoMp3WithTheFrontLeftOnTheLeft) {
  const Layout& l = GetParam();
  write_file(dir_.file("in.wav"), layout_file(l, layout_signal(l)));
  ASSERT_EQ(shared_module().wavtomp3(dir_.file("in.wav"), dir_.file("out.mp3")), 0);
  const DecodedAudio mp3 = decode_mp3(dir_.file("out.mp3"));
  ASSERT_EQ(mp3.error, "");
  ASSERT_EQ(mp3.channels, 2);
  EXPECT_EQ(mp3.frames(), kFrames);
  const std::vector<float> left = channel_of(mp3.samples, 2, 0), right = channel_of(mp3.samples, 2, 1);
  const double front = tone_amplitude(left, kRate, kFrontLeftHz);
  EXPECT_GT(front, 0.05);
  EXPECT_LT(tone_amplitude(right, kRate, kFrontLeftHz), 0.02 * front);
  if (l.centre >= 0) {
    EXPECT_NEAR(tone_amplitude(right, kRate, kCentreHz) / tone_amplitude(left, kRate, kCentreHz), 1.0, 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MixdownTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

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
