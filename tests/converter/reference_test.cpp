// SPDX-License-Identifier: MIT
// WAVTOMP3 against references outside our code: every build of the encoder in the module must write
// the distribution's bytes for 16-bit, 24-bit and float files, and cmdhost must run the command
// from a script.
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// Tones and some noise, 2.5 s: long enough for many VBR frame sizes and a short last pass.
std::vector<double> music_like(std::uint32_t rate, int channels) {
  const std::vector<double> freqs = {440, 1250};
  std::vector<double> s = make_tone(rate * 5 / 2 + 123, rate, {freqs.begin(), freqs.begin() + channels}, 0.4);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  for (double& v : s) v += noise(rng);
  return s;
}

struct Format {
  const char* name;
  SampleEncoding encoding;
  int channels;
  std::uint32_t rate;
  int bits;
};

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

const Format kFormats[] = {
    {"Stereo16Bit44k", SampleEncoding::pcm, 2, 44100, 16},
    {"Mono16Bit22k", SampleEncoding::pcm, 1, 22050, 16},
    {"Stereo24Bit48k", SampleEncoding::pcm, 2, 48000, 24},
    {"StereoFloat44k", SampleEncoding::ieee_float, 2, 44100, 32},
};

// The module's encoder builds, forced through its diagnostic variable; with the distribution's
// library (AUDIOCMD_SYSTEM_LAME) there is one, and nothing to force. "nehalem": the host run on
// a CPU model without AVX (qemu-x86_64 -cpu Nehalem), where the module must choose the generic
// build by itself: the v3 build, or a choice that picks it there, dies of SIGILL.
constexpr const char* kWithoutAvx = "nehalem";
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#ifdef AUDIOCMD_OWN_LAME
const std::string kBuilds[] = {"generic", "v3", kWithoutAvx};
#else
const std::string kBuilds[] = {"default", kWithoutAvx};
#endif

// The reference for float input: the lame frontend reads float WAV files as 32-bit integers, so
// its bytes differ from those of float samples. This is the distribution's libmp3lame itself
// (linked into this test; the module has its own builds) fed the samples as the converter feeds
// them: interleaved floats, 1152 frames a call, then the tag frame over the first frame.
std::vector<std::uint8_t> distribution_float_mp3(const std::vector<float>& pcm, int rate) {
  lame_t lame = lame_init();
  lame_set_VBR(lame, vbr_mtrh);
  lame_set_in_samplerate(lame, rate);
  lame_set_num_channels(lame, 2);
  EXPECT_EQ(lame_init_params(lame), 0);
  std::vector<std::uint8_t> mp3;
  unsigned char buffer[10000];
  const std::size_t frames = pcm.size() / 2;
  for (std::size_t at = 0; at < frames; at += 1152) {
    const int n = static_cast<int>(std::min<std::size_t>(1152, frames - at));
    const int got =
        lame_encode_buffer_interleaved_ieee_float(lame, pcm.data() + at * 2, n, buffer, sizeof buffer);
    EXPECT_GE(got, 0);
    mp3.insert(mp3.end(), buffer, buffer + std::max(got, 0));
  }
  const int got = lame_encode_flush(lame, buffer, sizeof buffer);
  mp3.insert(mp3.end(), buffer, buffer + std::max(got, 0));
  const std::size_t tag = lame_get_lametag_frame(lame, buffer, sizeof buffer);
  if (tag <= mp3.size()) std::copy(buffer, buffer + tag, mp3.begin());
  lame_close(lame);
  return mp3;
}

class EncoderBuild : public ::testing::TestWithParam<std::tuple<std::string, Format>> {};

// Each build of the encoder in the module writes the distribution's bytes: those of
// `lame -V 4 --noreplaygain` for integer samples.
TEST_P(EncoderBuild, MatchesTheDistributionsLameByteForByte) {
  const std::string build = std::get<0>(GetParam());
  const Format& format = std::get<1>(GetParam());
  if (build == "v3" && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
    GTEST_SKIP() << "this CPU has no AVX2 and FMA";
  }
  std::vector<std::string> host = {AUDIOCMD_CMDHOST};
  std::vector<std::string> env = {"AUDIOCMD_LAME_VARIANT=" + build};
  if (build == kWithoutAvx) {
    if (kSanitized) GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under qemu-user";
    if (run_process({"qemu-x86_64", "-version"}).exit_code != 0) GTEST_SKIP() << "no qemu-x86_64 (qemu-user)";
    host = {"qemu-x86_64", "-cpu", "Nehalem", AUDIOCMD_CMDHOST};
    env = {};
  }
  TempDir dir("conv-lame");
  WavLayout layout;
  layout.encoding = format.encoding;
  layout.channels = format.channels;
  layout.rate = format.rate;
  layout.bits = format.bits;
  const std::vector<double> samples = music_like(format.rate, format.channels);
  write_file(dir.file("in.wav"), make_wav(layout, samples));

  // In a host process of its own: the build is chosen once per process.
  host.insert(host.end(), {AUDIOCMD_MODULE, "-c",
                           "WAVTOMP3 \"" + dir.file("in.wav") + "\", \"" + dir.file("ours.mp3") + "\""});
  const ProcessResult ours = run_process(host, "", env);
  ASSERT_EQ(ours.exit_code, 0) << ours.err
                               << (ours.signal != 0 ? " signal " + std::to_string(ours.signal) : "");

  std::vector<std::uint8_t> reference;
  if (format.encoding == SampleEncoding::ieee_float) {
    reference = distribution_float_mp3(std::vector<float>(samples.begin(), samples.end()),
                                       static_cast<int>(format.rate));
  } else {
    const ProcessResult lame_run = run_process(
        {LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", dir.file("in.wav"), dir.file("lame.mp3")});
    ASSERT_EQ(lame_run.exit_code, 0) << lame_run.err;
    reference = read_file(dir.file("lame.mp3"));
  }
  const std::vector<std::uint8_t> mp3 = read_file(dir.file("ours.mp3"));
  ASSERT_GT(reference.size(), 5000u);
  EXPECT_EQ(mp3.size(), reference.size());
  EXPECT_TRUE(mp3 == reference) << "the MP3 differs from the distribution's";
}

INSTANTIATE_TEST_SUITE_P(Reference, EncoderBuild,
                         ::testing::Combine(::testing::ValuesIn(kBuilds), ::testing::ValuesIn(kFormats)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

TEST(Reference, CmdhostRunsWavtomp3AndReportsItsErrors) {
  TempDir dir("conv-cmdhost");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, make_tone(30000, 44100, {440, 1250})));

  const ProcessResult ok =
      run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c",
                   "WAVTOMP3 \"" + dir.file("in.wav") + "\", \"" + dir.file("out.mp3") + "\""});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  const DecodedAudio mp3 = decode_mp3(dir.file("out.mp3"));
  EXPECT_EQ(mp3.error, "");
  EXPECT_EQ(mp3.frames(), 30000u);

  const ProcessResult bad =
      run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c",
                   "WAVTOMP3 \"" + dir.file("none.wav") + "\", \"" + dir.file("x.mp3") + "\""});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("WAVTOMP3 \"" + dir.file("none.wav") + "\""), std::string::npos) << bad.err;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "out.mp3"}));
}

}  // namespace
}  // namespace audiocmd::test
