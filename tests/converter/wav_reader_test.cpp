// SPDX-License-Identifier: MIT
// The WAV reader on its own: compressed files made by sox and ffmpeg decode to the same samples as
// those tools decode them, and to the length their fact chunk gives, also through WAVTOMP3; a PCM
// header with a wrong block alignment reads as its channels and sample size say; a stream that fails
// part-way reports the failure, never the end of the data (which would make a truncated MP3 look
// finished).
#include "converter/wav_reader.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// Runs a shell command line (sox, ffmpeg), its output kept apart; true when it succeeds.
bool run(const std::string& command) {
  return run_process({"/bin/sh", "-c", command}).exit_code == 0;
}

std::string quoted(const std::string& path) {
  return "'" + path + "'";
}

// 16-bit little-endian samples of a raw file.
std::vector<std::int16_t> raw_samples(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Music-like material for the coders: a chord whose partials swell and fade, with vibrato, over
// quiet noise, so ADPCM's step size adapts up and down as on real recordings. The right channel
// plays another chord.
std::vector<double> music(std::size_t frames, std::uint32_t rate, int channels) {
  std::vector<double> out;
  out.reserve(frames * static_cast<std::size_t>(channels));
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double swell = 0.55 + 0.4 * std::sin(2 * std::numbers::pi * 0.8 * t);
    const double vibrato = 1 + 0.004 * std::sin(2 * std::numbers::pi * 5.5 * t);
    for (int ch = 0; ch < channels; ++ch) {
      const double root = ch == 0 ? 220.0 : 329.63;
      double v = 0;
      const double partials[4][2] = {{1, 0.35}, {1.26, 0.2}, {1.5, 0.15}, {4.02, 0.08}};
      for (const auto& p : partials) v += p[1] * std::sin(2 * std::numbers::pi * root * p[0] * vibrato * t);
      noise = noise * 1664525u + 1013904223u;
      v = v * swell + 0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
      out.push_back(std::clamp(v, -0.95, 0.95));
    }
  }
  return out;
}

struct ReaderOutput {
  Error error;
  converter::WavFormat format;
  std::vector<std::int16_t> samples;

  std::size_t frames() const {
    return samples.size() / static_cast<std::size_t>(std::max(format.channels, 1));
  }
};

// Every sample of a WAV file through the reader, `step` frames per read call.
ReaderOutput read_with_reader(const std::string& path, std::size_t step = converter::kMaxFrames) {
  ReaderOutput out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    out.error = fail(errno);
    return out;
  }
  converter::WavReader reader;
  out.error = reader.open(file);
  out.format = reader.format();
  std::int16_t pcm[converter::kMaxFrames * 2];
  for (std::size_t frames = 1; !out.error && frames > 0;) {
    out.error = reader.read(pcm, step, frames);
    out.samples.insert(out.samples.end(), pcm, pcm + frames * static_cast<std::size_t>(out.format.channels));
  }
  std::fclose(file);
  return out;
}

struct CodecCase {
  std::string name;
  int channels;
  std::uint32_t rate;
  converter::Encoding encoding;
  std::string encode;  // command line; {in} and {out} stand for the paths
  // sox's fact chunk holds the true length; ffmpeg's counts every frame of the padded last block.
  bool fact_is_true_length;
  // ffmpeg's ADPCM decoders round differently from the reference decoders that sox follows (IMA:
  // one multiplication for the step's parts; MS: a division that truncates), and the difference
  // carries on within a block: how close to ours its output must be. 0: the same samples.
  double ffmpeg_min_snr_db;
  // sox refuses ffmpeg's extensible ADPCM (above 48 kHz: "wExtSize inconsistent with wFmtLen"):
  // there ffmpeg's decoding alone is the reference, and its length.
  bool sox_reads = true;
};
void PrintTo(const CodecCase& c, std::ostream* os) {
  *os << c.name;
}

std::string with_paths(std::string command, const std::string& in, const std::string& out) {
  command.replace(command.find("{in}"), 4, quoted(in));
  command.replace(command.find("{out}"), 5, quoted(out));
  return command;
}

const std::string kFfmpeg = "ffmpeg -nostdin -v error -y -i {in} ";

std::vector<CodecCase> codec_cases() {
  using converter::Encoding;
  return {
      {"sox_a_law_stereo", 2, 44100, Encoding::a_law, "sox -D {in} -e a-law {out}", true, 0},
      {"sox_mu_law_mono_8000", 1, 8000, Encoding::mu_law, "sox -D {in} -e u-law {out}", true, 0},
      {"ffmpeg_a_law_mono_8000", 1, 8000, Encoding::a_law, kFfmpeg + "-c:a pcm_alaw {out}", true, 0},
      {"ffmpeg_mu_law_stereo", 2, 44100, Encoding::mu_law, kFfmpeg + "-c:a pcm_mulaw {out}", true, 0},
      {"sox_ima_adpcm_stereo", 2, 44100, Encoding::ima_adpcm, "sox -D {in} -e ima-adpcm {out}", true, 45},
      {"sox_ima_adpcm_mono_8000", 1, 8000, Encoding::ima_adpcm, "sox -D {in} -e ima-adpcm {out}", true, 45},
      {"ffmpeg_ima_adpcm_stereo", 2, 44100, Encoding::ima_adpcm, kFfmpeg + "-c:a adpcm_ima_wav {out}", false,
       45},
      {"ffmpeg_ima_adpcm_mono_22050", 1, 22050, Encoding::ima_adpcm, kFfmpeg + "-c:a adpcm_ima_wav {out}",
       false, 35},
      {"sox_ms_adpcm_stereo", 2, 44100, Encoding::ms_adpcm, "sox -D {in} -e ms-adpcm {out}", true, 35},
      {"sox_ms_adpcm_mono_8000", 1, 8000, Encoding::ms_adpcm, "sox -D {in} -e ms-adpcm {out}", true, 35},
      {"ffmpeg_ms_adpcm_stereo", 2, 44100, Encoding::ms_adpcm, kFfmpeg + "-c:a adpcm_ms {out}", false, 35},
      {"ffmpeg_ms_adpcm_mono_8000", 1, 8000, Encoding::ms_adpcm, kFfmpeg + "-c:a adpcm_ms {out}", false, 1},
      // Above 48 kHz ffmpeg writes WAVE_FORMAT_EXTENSIBLE with the bit depth where a plain header
      // has the samples per block, and the true count after the sub-format GUID.
      {"ffmpeg_ima_adpcm_extensible_96000", 2, 96000, Encoding::ima_adpcm,
       kFfmpeg + "-c:a adpcm_ima_wav {out}", false, 40, false},
      {"ffmpeg_ima_adpcm_extensible_mono_192000", 1, 192000, Encoding::ima_adpcm,
       kFfmpeg + "-c:a adpcm_ima_wav {out}", false, 40, false},
      {"ffmpeg_ms_adpcm_extensible_88200", 2, 88200, Encoding::ms_adpcm, kFfmpeg + "-c:a adpcm_ms {out}",
       false, 35, false},
  };
}

class CodecTest : public ::testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    const CodecCase& c = GetParam();
    frames_ = c.rate * 13 / 10 + 17;  // many blocks and a partial one at the end
    WavLayout layout;
    layout.channels = c.channels;
    layout.rate = c.rate;
    write_file(dir_.file("source.wav"), make_wav(layout, music(frames_, c.rate, c.channels)));
    ASSERT_TRUE(run(with_paths(c.encode, dir_.file("source.wav"), coded())));
    if (c.sox_reads) {
      ASSERT_TRUE(
          run("sox -V1 " + quoted(coded()) + " -t s16 -e signed-integer " + quoted(dir_.file("sox.raw"))));
    }
    ASSERT_TRUE(run(with_paths(kFfmpeg + "-f s16le -c:a pcm_s16le {out}", coded(), dir_.file("ffmpeg.raw"))));
  }
  std::string coded() const { return dir_.file("coded.wav"); }

  TempDir dir_{"conv-codec"};
  std::size_t frames_ = 0;
};

TEST_P(CodecTest, DecodesAsSoxDoesToTheLengthOfTheFactChunk) {
  const CodecCase& c = GetParam();
  const ReaderOutput ours = read_with_reader(coded());
  ASSERT_EQ(ours.error.code, 0);
  EXPECT_EQ(ours.format.encoding, c.encoding);
  ASSERT_EQ(ours.format.channels, c.channels);
  EXPECT_EQ(ours.format.rate, c.rate);

  // sox and ffmpeg decode every frame of the last block, padding included; our length is the fact
  // chunk's.
  const std::vector<std::int16_t> ffmpeg = raw_samples(dir_.file("ffmpeg.raw"));
  const std::vector<std::int16_t> sox = c.sox_reads ? raw_samples(dir_.file("sox.raw")) : ffmpeg;
  const std::size_t sox_frames = sox.size() / static_cast<std::size_t>(c.channels);
  EXPECT_EQ(ours.frames(), c.fact_is_true_length ? frames_ : sox_frames);
  ASSERT_LE(ours.samples.size(), sox.size());
  if (c.sox_reads) {
    EXPECT_TRUE(std::equal(ours.samples.begin(), ours.samples.end(), sox.begin()))
        << "differs from sox's decoding";
  }

  // ffmpeg: the same samples, or for ADPCM close to them, measured as the ratio of the signal to
  // the difference.
  ASSERT_LE(ours.samples.size(), ffmpeg.size());
  double signal = 0, difference = 0;
  for (std::size_t i = 0; i < ours.samples.size(); ++i) {
    signal += static_cast<double>(ours.samples[i]) * ours.samples[i];
    difference += std::pow(static_cast<double>(ours.samples[i]) - ffmpeg[i], 2);
  }
  if (c.ffmpeg_min_snr_db == 0) {
    EXPECT_EQ(difference, 0) << "differs from ffmpeg's decoding";
  } else {
    const double snr_db = 10 * std::log10(signal / std::max(difference, 1.0));
    std::printf("%s: ours against ffmpeg's decoding %.1f dB\n", c.name.c_str(), snr_db);
    EXPECT_GE(snr_db, c.ffmpeg_min_snr_db) << "differs from ffmpeg's decoding by more than its rounding";
  }

  // Calls of other sizes than a whole pass give the same samples (frames are handed out mid-block).
  for (const std::size_t step : {std::size_t{1}, std::size_t{333}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(read_with_reader(coded(), step).samples, ours.samples);
  }
}

// The same data with a WAVE_FORMAT_EXTENSIBLE format chunk whose sub-format is the codec's tag.
TEST_P(CodecTest, ExtensibleFormatChunkDecodesTheSame) {
  const std::vector<std::uint8_t> plain = read_file(coded());
  if (plain.size() > 21 && plain[20] == 0xFE && plain[21] == 0xFF) GTEST_SKIP() << "extensible already";
  std::vector<std::uint8_t> body;  // the chunks after "WAVE", with fmt rewritten
  for (std::size_t at = 12; at + 8 <= plain.size();) {
    const std::uint32_t size = plain[at + 4] | plain[at + 5] << 8 | plain[at + 6] << 16 | plain[at + 7] << 24;
    const std::size_t end = std::min(plain.size(), at + 8 + size + (size & 1));
    if (std::memcmp(&plain[at], "fmt ", 4) != 0) {
      body.insert(body.end(), plain.begin() + static_cast<std::ptrdiff_t>(at),
                  plain.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      // Channels, rate, byte rate, block alignment and bits as they were; cbSize 22; the samples
      // per block (ADPCM) or valid bits; the speaker mask; the sub-format GUID of the old tag.
      const std::uint8_t* fmt = &plain[at + 8];
      const auto put16 = [&body](unsigned v) {
        body.insert(body.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
      };
      body.insert(body.end(), {'f', 'm', 't', ' ', 40, 0, 0, 0, 0xFE, 0xFF});
      body.insert(body.end(), fmt + 2, fmt + 16);
      put16(22);
      put16(size >= 20 ? fmt[18] | fmt[19] << 8 : 8);
      put16(fmt[2] == 1 ? 0x4 : 0x3);
      put16(0);
      body.insert(body.end(), {fmt[0], fmt[1], 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
    }
    at = end;
  }
  std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F'};
  const std::uint32_t riff = static_cast<std::uint32_t>(body.size() + 4);
  for (int b = 0; b < 32; b += 8) wav.push_back(static_cast<std::uint8_t>(riff >> b));
  wav.insert(wav.end(), {'W', 'A', 'V', 'E'});
  wav.insert(wav.end(), body.begin(), body.end());
  write_file(dir_.file("extensible.wav"), wav);

  const ReaderOutput plain_out = read_with_reader(coded());
  const ReaderOutput extensible_out = read_with_reader(dir_.file("extensible.wav"));
  ASSERT_EQ(extensible_out.error.code, 0);
  EXPECT_EQ(extensible_out.format.encoding, GetParam().encoding);
  EXPECT_EQ(extensible_out.samples, plain_out.samples);
}

// Through the module: the MP3 decodes (libmpg123, gapless) to the decoded WAV's length.
TEST_P(CodecTest, ConvertsToAnMp3OfTheSameLength) {
  const CodecCase& c = GetParam();
  ASSERT_EQ(shared_module().wavtomp3(coded(), dir_.file("out.mp3")), 0);
  const DecodedAudio mp3 = decode_mp3(dir_.file("out.mp3"));
  ASSERT_EQ(mp3.error, "");
  EXPECT_EQ(mp3.channels, c.channels);
  if (c.rate <= 48000) {
    EXPECT_EQ(mp3.rate, static_cast<long>(c.rate));
    EXPECT_EQ(mp3.frames(), read_with_reader(coded()).frames());
  } else {  // resampled by the encoder to an MP3 rate: the same length in time, to a frame
    EXPECT_TRUE(mp3.rate == 44100 || mp3.rate == 48000) << mp3.rate;
    const double frames = static_cast<double>(read_with_reader(coded()).frames()) * mp3.rate / c.rate;
    EXPECT_NEAR(static_cast<double>(mp3.frames()), frames, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::ValuesIn(codec_cases()),
                         [](const auto& info) { return info.param.name; });

// A PCM header whose block alignment disagrees with its channels and sample size: mono 16-bit with a
// block alignment of 4 (or 1, or 3) holds one 2-byte sample per frame, as sox and ffmpeg read it.
TEST(WavReader, PcmFramesAreChannelsTimesSampleSizeWhateverTheBlockAlignSays) {
  TempDir dir("conv-block-align");
  const std::vector<double> tone = make_tone(4410, 44100, {440});
  for (const std::uint16_t block_align : {1, 3, 4, 8}) {
    SCOPED_TRACE(block_align);
    WavLayout layout;
    layout.channels = 1;
    layout.block_align = block_align;
    write_file(dir.file("in.wav"), make_wav(layout, tone));
    const ReaderOutput out = read_with_reader(dir.file("in.wav"));
    ASSERT_EQ(out.error.code, 0);
    EXPECT_EQ(out.format.block_align, 2);
    ASSERT_EQ(out.frames(), tone.size());
    for (std::size_t i = 0; i < tone.size(); i += 441) EXPECT_NEAR(out.samples[i] / 32768.0, tone[i], 1e-4);
  }
}

// A mono ADPCM file of three blocks (IMA: 36 bytes, 65 frames; MS: 39 bytes, 66 frames) with the
// given samples-per-block field and, where `fact` is set, a fact chunk of its first `fact_bytes`
// bytes (little-endian; an odd size is followed by its pad byte, 0).
std::vector<std::uint8_t> adpcm_file(bool ima, std::uint16_t samples_per_block,
                                     std::optional<std::uint32_t> fact, std::size_t fact_bytes = 4) {
  WavLayout l;
  l.format_tag = ima ? 0x11 : 2;
  l.channels = 1;
  l.rate = 8000;
  l.bits = 4;
  l.block_align = ima ? 36 : 39;
  std::vector<std::uint8_t> ext = {std::uint8_t(samples_per_block), std::uint8_t(samples_per_block >> 8)};
  if (!ima) {  // the standard seven predictors
    ext.insert(ext.end(), {7, 0});
    for (const auto& p : converter::ms::kStandardPredictors) {
      for (const std::int16_t v : {p.newest, p.older})
        ext.insert(ext.end(), {std::uint8_t(v), std::uint8_t(static_cast<std::uint16_t>(v) >> 8)});
    }
  }
  l.fmt_extension = ext;
  const std::vector<std::uint8_t> header =
      ima ? std::vector<std::uint8_t>{0x00, 0x01, 40, 0}
          : std::vector<std::uint8_t>{6, 0x20, 0x00, 0x10, 0x00, 0x08, 0x00};
  std::vector<std::uint8_t> data;
  for (int block = 0; block < 3; ++block) {
    data.insert(data.end(), header.begin(), header.end());
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<std::uint8_t>(0x17 + 31 * i));
  }
  l.data = data;
  if (fact) {
    std::vector<std::uint8_t> count;
    for (std::size_t i = 0; i < fact_bytes; ++i) count.push_back(static_cast<std::uint8_t>(*fact >> (8 * i)));
    l.before_data = {{"fact", count}};
  }
  return make_wav(l, {});
}

// The frames per block: the format chunk's field where it fits the block's size (sox's reading),
// else what the block holds (ffmpeg's), whatever the field says: missing, 0, more than the block
// holds, or the bit depth that ffmpeg writes there above 48 kHz.
TEST(WavReader, AdpcmSamplesPerBlockComeFromTheBlockSizeWhereTheFieldDoesNotFitIt) {
  TempDir dir("conv-spb");
  const struct {
    bool ima;
    std::uint16_t field;
    std::uint32_t frames;
  } cases[] = {
      {true, 0, 65},  {true, 65, 65},  {true, 66, 65},  {true, 4, 65},  {true, 60, 60},  {true, 57, 65},
      {false, 0, 66}, {false, 66, 66}, {false, 67, 66}, {false, 4, 66}, {false, 65, 65}, {false, 64, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ima ? "IMA" : "MS") << " field " << c.field);
    write_file(dir.file("in.wav"), adpcm_file(c.ima, c.field, std::nullopt));
    const ReaderOutput out = read_with_reader(dir.file("in.wav"));
    ASSERT_EQ(out.error.code, 0) << out.error.why();
    EXPECT_EQ(out.format.block_frames, c.frames);
    EXPECT_EQ(out.frames(), 3 * c.frames);
  }
}

// The fact chunk's count ends the data; data that ends before it by no more than a block (an
// encoder's padding or a count of the padded frames) is whole, by more it has lost audio. A fact
// chunk of fewer than 4 bytes says nothing, its pad byte not taken for the count's last byte.
TEST(WavReader, AdpcmDataEndingMoreThanABlockShortOfItsFactCountFails) {
  TempDir dir("conv-fact");
  const struct {
    std::uint32_t fact;
    std::size_t frames;  // read before the end or the failure
    const char* reason;
    std::size_t fact_bytes = 4;
  } cases[] = {
      {100, 100, nullptr},
      {195, 195, nullptr},
      {260, 195, nullptr},
      {261, 195, "ADPCM data ends more than a block short of its fact chunk's length"},
      {0xFFFFFFF0, 195, "ADPCM data ends more than a block short of its fact chunk's length"},
      {16, 195, nullptr, 3},
      {16, 195, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fact << " in " << c.fact_bytes << " bytes");
    write_file(dir.file("in.wav"), adpcm_file(true, 65, c.fact, c.fact_bytes));
    const ReaderOutput out = read_with_reader(dir.file("in.wav"));
    EXPECT_EQ(out.error.code, c.reason != nullptr ? EINVAL : 0);
    EXPECT_STREQ(out.error.why(), c.reason != nullptr ? c.reason : "");
    EXPECT_EQ(out.frames(), c.frames);
  }
}

// Every sample of a WAV file as the reader hands it out in type T, `step` frames per read call.
template <typename T>
std::vector<T> read_all(const std::string& path, std::size_t step) {
  std::vector<T> out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  converter::WavReader reader;
  Error e = reader.open(file);
  T pcm[converter::kMaxFrames * 2];
  for (std::size_t frames = 1; !e && frames > 0;) {
    e = reader.read(pcm, step, frames);
    out.insert(out.end(), pcm, pcm + frames * static_cast<std::size_t>(reader.format().channels));
  }
  std::fclose(file);
  EXPECT_EQ(e.code, 0);
  return out;
}

// 24- and 64-bit samples come out at the full 32-bit scale and float samples clipped to +-1 with
// NaN as silence, whatever share of them a read call takes (one frame, a few, a whole pass): the reader
// converts groups of samples at once and the rest one by one.
TEST(WavReader, WidensTwentyFourBitAndClipsFloatSamplesInEveryReadSize) {
  TempDir dir("conv-sample-types");
  // 24-bit values that set every byte, the extremes among them; each is exact as value / 2^23.
  const std::int32_t kValues24[] = {0, 1, -1, 0x123456, -0x654321, 0x7FFFFF, -0x800000, 0x00FF00, -0x0100};
  const double kFloats[] = {0.25, -0.5,     1.0,       -1.0, 1.5,   -3.0,  1e30, -1e30,
                            -0.0, INFINITY, -INFINITY, NAN,  0.999, -1e-9, 2.0,  NAN};
  const auto clipped = [](double x) { return std::isnan(x) ? 0.0 : std::clamp(x, -1.0, 1.0); };
  for (const int channels : {1, 2}) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, converter::kMaxFrames}) {
      SCOPED_TRACE(testing::Message() << channels << " channel(s), " << step << " frame(s) per read");
      const std::size_t count = 2501 * static_cast<std::size_t>(channels);
      std::vector<double> pcm(count), floats(count);
      for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = kValues24[i % std::size(kValues24)] / 8388608.0;
        floats[i] = kFloats[i * 7 % std::size(kFloats)];
      }
      WavLayout layout;
      layout.channels = channels;
      layout.bits = 24;
      write_file(dir.file("24.wav"), make_wav(layout, pcm));
      layout.bits = 64;
      write_file(dir.file("64.wav"), make_wav(layout, pcm));
      layout.encoding = SampleEncoding::ieee_float;
      layout.bits = 32;
      write_file(dir.file("f32.wav"), make_wav(layout, floats));
      layout.bits = 64;
      write_file(dir.file("f64.wav"), make_wav(layout, floats));

      const std::vector<std::int32_t> s24 = read_all<std::int32_t>(dir.file("24.wav"), step);
      const std::vector<std::int32_t> s64 = read_all<std::int32_t>(dir.file("64.wav"), step);
      const std::vector<float> f32 = read_all<float>(dir.file("f32.wav"), step);
      const std::vector<double> f64 = read_all<double>(dir.file("f64.wav"), step);
      ASSERT_EQ(s24.size(), count);
      ASSERT_EQ(s64.size(), count);
      ASSERT_EQ(f32.size(), count);
      ASSERT_EQ(f64.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(s24[i], kValues24[i % std::size(kValues24)] * 256) << "sample " << i;
        ASSERT_EQ(s64[i], kValues24[i % std::size(kValues24)] * 256) << "sample " << i;
        ASSERT_EQ(f32[i], static_cast<float>(clipped(floats[i]))) << "sample " << i;
        ASSERT_EQ(f64[i], clipped(floats[i])) << "sample " << i;
      }
    }
  }
}

// Every sample of a WAV file through the reader in its own type, as doubles; the reader's error.
std::vector<double> read_any(const std::string& path, Error& e, converter::WavFormat& format) {
  std::vector<double> out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    e = fail(errno, "test cannot open the file");
    return out;
  }
  converter::WavReader reader;
  e = reader.open(file);
  format = reader.format();
  const auto all = [&](auto* pcm) {
    for (std::size_t frames = 1; !e && frames > 0;) {
      e = reader.read(pcm, converter::kMaxFrames, frames);
      out.insert(out.end(), pcm, pcm + frames * static_cast<std::size_t>(format.channels));
    }
  };
  std::vector<double> buffer(converter::kMaxFrames * 2);  // room for any of the types
  if (!e) {
    switch (format.type) {
      case converter::SampleType::int16:
        all(reinterpret_cast<std::int16_t*>(buffer.data()));
        break;
      case converter::SampleType::int32:
        all(reinterpret_cast<std::int32_t*>(buffer.data()));
        break;
      case converter::SampleType::float32:
        all(reinterpret_cast<float*>(buffer.data()));
        break;
      case converter::SampleType::float64:
        all(buffer.data());
        break;
    }
  }
  std::fclose(file);
  return out;
}

// RIFX, the big-endian RIFF, as sox writes it for every encoding it has (ADPCM blocks stay
// little-endian inside, their format fields turn round), reads as the same file in RIFF does, and
// converts to the same MP3 bytes. Extensible headers in both layouts of the sub-format GUID: sox's
// (above 16 bits or 2 channels) and the one scipy's reader takes (tests/converter/rifx_writer.py).
TEST(WavReader, RifxReadsAsItsLittleEndianTwin) {
  TempDir dir("conv-rifx");
  WavLayout layout;
  layout.rate = 22050;
  write_file(dir.file("source.wav"), make_wav(layout, music(22050 * 3 / 2 + 7, 22050, 2)));
  const struct {
    const char* name;
    const char* sox;            // output options
    bool scipy_layout = false;  // the RIFX file written by rifx_writer.py from sox's RIFF one
  } cases[] = {
      {"u8", "-b 8 -e unsigned-integer"},
      {"s16", "-b 16 -e signed-integer"},
      {"s24", "-b 24 -e signed-integer"},
      {"s32", "-b 32 -e signed-integer"},
      {"f32", "-b 32 -e floating-point"},
      {"f64", "-b 64 -e floating-point"},
      {"a_law", "-e a-law"},
      {"mu_law", "-e u-law"},
      {"ima_adpcm", "-e ima-adpcm"},
      {"ms_adpcm", "-e ms-adpcm"},
      {"s16_3ch", "-b 16 -e signed-integer -c 3"},
      {"s24_mono", "-b 24 -e signed-integer -c 1"},
      {"s24_scipy_layout", "-b 24 -e signed-integer", true},
      {"f32_3ch_scipy_layout", "-b 32 -e floating-point -c 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string be = dir.file(std::string(c.name) + "-be.wav"),
                      le = dir.file(std::string(c.name) + "-le.wav");
    ASSERT_TRUE(run("sox -D " + quoted(dir.file("source.wav")) + " -L " + c.sox + " " + quoted(le)));
    if (c.scipy_layout) {
      ASSERT_TRUE(run("python3 " + quoted(RIFX_WRITER) + " " + quoted(le) + " " + quoted(be)));
    } else {
      ASSERT_TRUE(run("sox -D " + quoted(dir.file("source.wav")) + " -B " + c.sox + " " + quoted(be)));
    }
    const std::vector<std::uint8_t> be_bytes = read_file(be);
    ASSERT_GT(be_bytes.size(), 40u);
    ASSERT_EQ(std::string(be_bytes.begin(), be_bytes.begin() + 4), "RIFX");
    // The GUID's first field holds the tag in its second byte (sox) or its fourth (scipy's layout).
    if (be_bytes[20] == 0xFF && be_bytes[21] == 0xFE) {
      EXPECT_EQ(be_bytes[45] == 0, c.scipy_layout);
      EXPECT_EQ(be_bytes[47] != 0, c.scipy_layout);
    } else {
      EXPECT_FALSE(c.scipy_layout);
    }

    Error be_error, le_error;
    converter::WavFormat be_format, le_format;
    const std::vector<double> big = read_any(be, be_error, be_format);
    const std::vector<double> little = read_any(le, le_error, le_format);
    ASSERT_EQ(be_error.code, 0) << be_error.why();
    ASSERT_EQ(le_error.code, 0) << le_error.why();
    EXPECT_TRUE(be_format.big_endian);
    EXPECT_EQ(be_format.encoding, le_format.encoding);
    EXPECT_EQ(be_format.file_channels, le_format.file_channels);
    EXPECT_GT(little.size(), 22050u);
    EXPECT_EQ(big, little);

    ASSERT_EQ(shared_module().wavtomp3(be, dir.file("be.mp3")), 0);
    ASSERT_EQ(shared_module().wavtomp3(le, dir.file("le.mp3")), 0);
    EXPECT_EQ(read_file(dir.file("be.mp3")), read_file(dir.file("le.mp3")));
  }
}

// ffmpeg's 64-bit PCM (pcm_s64le, an extensible header) reads as ffmpeg reduces it to 32 bits, and
// converts.
TEST(WavReader, SixtyFourBitPcmReadsAsFfmpegNarrowsIt) {
  TempDir dir("conv-s64");
  WavLayout layout;
  write_file(dir.file("source.wav"), make_wav(layout, music(44100, 44100, 2)));
  ASSERT_TRUE(run(with_paths(kFfmpeg + "-c:a pcm_s64le {out}", dir.file("source.wav"), dir.file("s64.wav"))));
  ASSERT_TRUE(
      run(with_paths(kFfmpeg + "-f s32le -c:a pcm_s32le {out}", dir.file("s64.wav"), dir.file("s32.raw"))));
  const std::vector<std::int32_t> ours = read_all<std::int32_t>(dir.file("s64.wav"), converter::kMaxFrames);
  const std::vector<std::uint8_t> raw = read_file(dir.file("s32.raw"));
  std::vector<std::int32_t> ffmpeg(raw.size() / 4);
  std::memcpy(ffmpeg.data(), raw.data(), ffmpeg.size() * 4);
  ASSERT_EQ(ours.size(), 44100u * 2);
  EXPECT_EQ(ours, ffmpeg);
  EXPECT_EQ(shared_module().wavtomp3(dir.file("s64.wav"), dir.file("out.mp3")), 0);
}

// Tags in a LIST chunk after odd-sized data are read whether the writer put the pad byte there (0,
// or a printable byte) or left it out, whatever the LIST's size (a printable low byte of it looks
// like part of an id); the samples are the same either way.
TEST(WavReader, ListAfterOddSizedDataIsReadWithOrWithoutItsPadByte) {
  TempDir dir("conv-odd-list");
  const std::vector<double> tone = make_tone(4411, 44100, {440});
  // LIST sizes of 13 to 262 bytes: a title of n bytes without a NUL.
  for (std::size_t n = 1; n <= converter::WavInfo::kFieldMax; ++n) {
    const std::string title(n, static_cast<char>('a' + n % 26));
    WavChunk list{"LIST", {'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M'}};
    for (int b = 0; b < 32; b += 8) list.payload.push_back(static_cast<std::uint8_t>(n >> b));
    list.payload.insert(list.payload.end(), title.begin(), title.end());
    WavLayout layout;
    layout.channels = 1;
    layout.bits = 8;
    layout.after_data = {list};
    const std::vector<std::uint8_t> padded = make_wav(layout, tone);
    ASSERT_EQ(padded[44 + 4411], 0);  // the pad byte
    std::vector<std::uint8_t> unpadded = padded;
    unpadded.erase(unpadded.begin() + 44 + 4411);
    const std::uint32_t riff = static_cast<std::uint32_t>(unpadded.size() - 8);
    for (int b = 0; b < 4; ++b) unpadded[4 + b] = static_cast<std::uint8_t>(riff >> (8 * b));
    std::vector<std::uint8_t> printable_pad = padded;
    printable_pad[44 + 4411] = 'x';

    const std::vector<std::uint8_t>* files[] = {&padded, &unpadded, &printable_pad};
    for (const std::vector<std::uint8_t>* bytes : files) {
      SCOPED_TRACE(testing::Message() << "LIST of " << list.payload.size() << " bytes, "
                                      << (bytes == &padded     ? "padded"
                                          : bytes == &unpadded ? "pad left out"
                                                               : "a printable pad byte"));
      write_file(dir.file("in.wav"), *bytes);
      FILE* file = std::fopen(dir.file("in.wav").c_str(), "rb");
      ASSERT_NE(file, nullptr);
      converter::WavReader reader;
      ASSERT_EQ(reader.open(file).code, 0);
      EXPECT_EQ(reader.info().title, title);
      std::fclose(file);
      if (n == 1) {
        EXPECT_EQ(read_all<std::int32_t>(dir.file("in.wav"), converter::kMaxFrames).size(), tone.size());
      }
    }
  }
}

// The table of encodings that cmdhost names them from agrees with what the reader does: every
// encoding it reads has its name, and every tag it lists as refused is refused as not read.
TEST(WavReader, EncodingTableAgreesWithTheReader) {
  using converter::Encoding;
  for (const Encoding e : {Encoding::pcm, Encoding::ieee_float, Encoding::a_law, Encoding::mu_law,
                           Encoding::ima_adpcm, Encoding::ms_adpcm}) {
    ASSERT_NE(converter::encoding_name(e), nullptr);
  }
  TempDir dir("conv-encodings");
  for (const converter::EncodingEntry& entry : converter::kEncodings) {
    SCOPED_TRACE(entry.name);
    EXPECT_STREQ(converter::encoding_name(entry.tag), entry.name);
    if (entry.read) continue;
    WavLayout layout;
    layout.format_tag = entry.tag;
    layout.bits = 0;
    layout.block_align = 256;
    layout.data = std::vector<std::uint8_t>(1024, 0x55);
    write_file(dir.file("in.wav"), make_wav(layout, {}));
    const ReaderOutput out = read_with_reader(dir.file("in.wav"));
    EXPECT_EQ(out.error.code, ENOTSUP);
    EXPECT_STREQ(out.error.why(), "WAV encoding not read");
  }
  EXPECT_EQ(converter::encoding_name(std::uint16_t{0x1234}), nullptr);
}

// A read-only stream over memory that fails with EIO once `fail_at` bytes have been read.
struct FailingStream {
  std::vector<std::uint8_t> data;
  std::size_t at = 0;
  std::size_t fail_at = 0;
};

ssize_t failing_read(void* cookie, char* buf, size_t n) {
  auto* s = static_cast<FailingStream*>(cookie);
  if (s->at >= s->fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t k = std::min({n, s->data.size() - s->at, s->fail_at - s->at});
  std::memcpy(buf, s->data.data() + s->at, k);
  s->at += k;
  return static_cast<ssize_t>(k);
}

TEST(WavReader, ReadErrorInTheHeaderOrTheDataIsReportedNotTakenForTheEnd) {
  WavLayout layout;
  layout.before_data = {{"LIST", std::vector<std::uint8_t>(100, 'x')}};
  const std::vector<std::uint8_t> wav = make_wav(layout, make_tone(5000, 44100, {440, 1250}));
  for (const std::size_t fail_at : {std::size_t{30}, std::size_t{60}, std::size_t{10000}}) {
    SCOPED_TRACE(fail_at);
    FailingStream stream{wav, 0, fail_at};
    FILE* file = fopencookie(&stream, "rb", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(file, nullptr);
    setvbuf(file, nullptr, _IONBF, 0);

    converter::WavReader reader;
    Error e = reader.open(file);
    std::size_t total = 0;
    std::int16_t pcm[converter::kMaxFrames * 2];
    for (std::size_t frames = 1; !e && frames > 0; total += frames)
      e = reader.read(pcm, converter::kMaxFrames, frames);
    fclose(file);

    EXPECT_EQ(e.code, EIO);
    EXPECT_LT(total, 5000u);
  }
}

}  // namespace
}  // namespace audiocmd::test
