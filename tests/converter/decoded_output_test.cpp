// SPDX-License-Identifier: MIT
// WAVTOMP3 through the real module on every kind of WAV file we accept, checked by decoding the MP3
// with libmpg123: exact (gapless) length, rate, channel count and order, pitch, and no noise.
// Left and right carry different tones, so a swap, a wrong speed or a misread sample format shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

constexpr double kAmplitude = 0.5;

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// ffmpeg's default WAV carries this before its data chunk.
const WavChunk kFfmpegList{"LIST", bytes_of(std::string("INFOISFT\x0e\0\0\0Lavf60.16.100\0", 26))};
// Text after the data: read as samples it would be a loud burst at the end.
const WavChunk kTrailingList{"LIST", bytes_of("INFOICMT" + std::string(2, '\0') + std::string(200, 'z'))};
const WavChunk kOddChunk{"junk", bytes_of("zzzzz")};  // 5 bytes and a pad byte

struct OutputCase {
  std::string name;
  WavLayout layout;
  std::size_t frames;
  std::vector<std::uint8_t> appended = {};  // raw bytes after the whole file
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

WavLayout pcm(int channels, std::uint32_t rate, int bits) {
  WavLayout l;
  l.channels = channels;
  l.rate = rate;
  l.bits = bits;
  return l;
}
WavLayout ieee(int channels, int bits) {
  WavLayout l = pcm(channels, 44100, bits);
  l.encoding = SampleEncoding::ieee_float;
  return l;
}
template <typename F>
WavLayout with(WavLayout l, F edit) {
  edit(l);
  return l;
}

// Half a second and a bit, so the last pass is a short one.
constexpr std::size_t half(std::uint32_t rate) {
  return rate / 2 + 37;
}

std::vector<OutputCase> output_cases() {
  return {
      {"plain_16bit_stereo", pcm(2, 44100, 16), half(44100)},
      {"ffmpeg_list_before_data", with(pcm(2, 44100, 16), [](auto& l) { l.before_data = {kFfmpegList}; }),
       half(44100)},
      {"fmt_of_18_bytes", with(pcm(2, 44100, 16), [](auto& l) { l.fmt_size = 18; }), half(44100)},
      {"mono_16bit", pcm(1, 44100, 16), half(44100)},
      // Read as 2-byte mono frames, as other readers do: not half the frames at twice the pitch.
      {"mono_16bit_block_align_4", with(pcm(1, 44100, 16), [](auto& l) { l.block_align = 4; }), half(44100)},
      {"unsigned_8bit_stereo", pcm(2, 44100, 8), half(44100)},
      {"unsigned_8bit_mono_8000_odd_data_size",
       with(pcm(1, 8000, 8), [](auto& l) { l.after_data = {kTrailingList}; }), 4001},
      {"24bit_stereo", pcm(2, 44100, 24), half(44100)},
      {"24bit_mono_48000", pcm(1, 48000, 24), half(48000)},
      {"32bit_int_stereo", pcm(2, 44100, 32), half(44100)},
      {"float32_stereo", ieee(2, 32), half(44100)},
      {"float64_stereo", ieee(2, 64), half(44100)},
      {"float32_mono", ieee(1, 32), half(44100)},
      {"extensible_pcm_24bit", with(pcm(2, 44100, 24), [](auto& l) { l.extensible = true; }), half(44100)},
      {"extensible_float32", with(ieee(2, 32), [](auto& l) { l.extensible = true; }), half(44100)},
      {"rf64_with_chunk_after_data",
       with(pcm(2, 44100, 16),
            [](auto& l) {
              l.rf64 = true;
              l.after_data = {kTrailingList};
            }),
       half(44100)},
      {"rate_22050", pcm(2, 22050, 16), half(22050)},
      {"rate_48000", pcm(2, 48000, 16), half(48000)},
      {"rate_8000", pcm(2, 8000, 16), half(8000)},
      {"chunks_after_data",
       with(pcm(2, 44100, 16),
            [](auto& l) {
              l.after_data = {kTrailingList, kOddChunk};
            }),
       half(44100)},
      {"odd_chunk_with_pad_before_data",
       with(pcm(2, 44100, 16),
            [](auto& l) {
              l.before_data = {kOddChunk, kFfmpegList};
            }),
       half(44100)},
      {"data_size_0_with_partial_frame_at_end",
       with(pcm(2, 44100, 16), [](auto& l) { l.data_size_field = 0; }),
       half(44100),
       {0x12, 0x34, 0x56}},
      {"data_size_ffffffff", with(pcm(2, 44100, 16), [](auto& l) { l.data_size_field = 0xFFFFFFFF; }),
       half(44100)},
      {"data_size_past_end_of_file",
       with(pcm(2, 44100, 16), [](auto& l) { l.data_size_field = half(44100) * 4 + 100000; }), half(44100)},
  };
}

std::vector<double> tone_freqs(int channels) {
  return channels == 2 ? std::vector<double>{440.0, 1250.0} : std::vector<double>{440.0};
}

class DecodedOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(DecodedOutput, DecodesToTheInputsTonesAtItsRateAndLength) {
  const OutputCase& c = GetParam();
  const std::vector<double> freqs = tone_freqs(c.layout.channels);
  TempDir dir("conv-decoded");
  std::vector<std::uint8_t> wav = make_wav(c.layout, make_tone(c.frames, c.layout.rate, freqs, kAmplitude));
  wav.insert(wav.end(), c.appended.begin(), c.appended.end());
  write_file(dir.file("in.wav"), wav);

  ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);

  const DecodedAudio mp3 = decode_mp3(dir.file("out.mp3"));
  ASSERT_EQ(mp3.error, "");
  EXPECT_EQ(mp3.rate, static_cast<long>(c.layout.rate));
  ASSERT_EQ(mp3.channels, c.layout.channels);
  EXPECT_EQ(mp3.frames(), c.frames) << "gapless length differs from the input's";
  for (int ch = 0; ch < mp3.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const std::vector<float> x = channel_of(mp3.samples, mp3.channels, ch);
    const double f = freqs[static_cast<std::size_t>(ch)];
    EXPECT_NEAR(estimate_frequency(x, c.layout.rate), f, f * 0.005);
    EXPECT_NEAR(tone_amplitude(x, c.layout.rate, f), kAmplitude, 0.05);
    // Noise read as samples (a misread format, chunk bytes at the end) shows as peaks far above the tone.
    const float peak =
        std::max(*std::max_element(x.begin(), x.end()), -*std::min_element(x.begin(), x.end()));
    EXPECT_LT(peak, kAmplitude * 1.2);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DecodedOutput, ::testing::ValuesIn(output_cases()),
                         [](const auto& info) { return info.param.name; });

// Rates the encoder resamples: the pitch and the length survive. Very low rates are upsampled many
// times, so the converter must give the encoder shorter passes for its output to fit.
TEST(DecodedOutputEdges, ResampledRatesKeepPitchAndLength) {
  const struct {
    std::uint32_t rate;
    long mp3_rate;
    double left, right;
  } cases[] = {
      {100, 8000, 20, 37}, {4000, 8000, 440, 1250}, {96000, 48000, 440, 1250}, {192000, 48000, 440, 1250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    TempDir dir("conv-resampled");
    const std::size_t frames = std::max<std::size_t>(c.rate, 3000);  // several full passes
    write_file(dir.file("in.wav"),
               make_wav(pcm(2, c.rate, 16), make_tone(frames, c.rate, {c.left, c.right})));
    ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);
    const DecodedAudio mp3 = decode_mp3(dir.file("out.mp3"));
    ASSERT_EQ(mp3.error, "");
    ASSERT_EQ(mp3.rate, c.mp3_rate);
    ASSERT_EQ(mp3.channels, 2);
    const double expected_frames = static_cast<double>(frames) * c.mp3_rate / c.rate;
    EXPECT_NEAR(static_cast<double>(mp3.frames()), expected_frames, expected_frames * 0.01);
    EXPECT_NEAR(estimate_frequency(channel_of(mp3.samples, 2, 0), c.mp3_rate), c.left, c.left * 0.01);
    EXPECT_NEAR(estimate_frequency(channel_of(mp3.samples, 2, 1), c.mp3_rate), c.right, c.right * 0.01);
  }
}

// A WAV file with no samples still makes a valid, empty MP3 (the flush and the tag frame).
TEST(DecodedOutputEdges, EmptyDataGivesAnEmptyMp3) {
  TempDir dir("conv-empty");
  write_file(dir.file("in.wav"), make_wav(pcm(2, 44100, 16), {}));
  ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), 0);
  EXPECT_FALSE(read_file(dir.file("out.mp3")).empty());
  EXPECT_EQ(decode_mp3(dir.file("out.mp3")).samples.size(), 0u);
}

}  // namespace
}  // namespace audiocmd::test
