// WAVTOMP3 against references outside our code: the LAME command-line encoder must produce the same
// bytes for a plain 16-bit stereo file, and cmdhost must run the command from a script.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/converter/module_call.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// Two tones and some noise, 2.5 s: long enough for many VBR frame sizes and a short last pass.
std::vector<double> music_like(std::size_t frames) {
  std::vector<double> s = make_tone(frames, 44100, {440, 1250}, 0.4);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  for (double& v : s) v += noise(rng);
  return s;
}

TEST(Reference, PlainStereoMatchesTheLameFrontendByteForByte) {
  TempDir dir("conv-lame");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, music_like(44100 * 5 / 2 + 123)));
  ASSERT_EQ(call_wavtomp3(dir.file("in.wav"), dir.file("ours.mp3")), 0);

  const ProcessResult lame_run = run_process(
      {LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", dir.file("in.wav"), dir.file("lame.mp3")});
  ASSERT_EQ(lame_run.exit_code, 0) << lame_run.err;

  const std::vector<std::uint8_t> ours = read_file(dir.file("ours.mp3"));
  const std::vector<std::uint8_t> lame = read_file(dir.file("lame.mp3"));
  ASSERT_GT(lame.size(), 10000u);
  EXPECT_EQ(ours.size(), lame.size());
  EXPECT_TRUE(ours == lame) << "the MP3 differs from the LAME frontend's";
}

#ifdef CMDHOST
TEST(Reference, CmdhostRunsWavtomp3AndReportsItsErrors) {
  TempDir dir("conv-cmdhost");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, make_tone(30000, 44100, {440, 1250})));

  const ProcessResult ok =
      run_process({CMDHOST, AUDIOCMD_MODULE, "-c",
                   "WAVTOMP3 \"" + dir.file("in.wav") + "\", \"" + dir.file("out.mp3") + "\""});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  const DecodedAudio mp3 = decode_mp3(dir.file("out.mp3"));
  EXPECT_EQ(mp3.error, "");
  EXPECT_EQ(mp3.frames(), 30000u);

  const ProcessResult bad =
      run_process({CMDHOST, AUDIOCMD_MODULE, "-c",
                   "WAVTOMP3 \"" + dir.file("none.wav") + "\", \"" + dir.file("x.mp3") + "\""});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("WAVTOMP3 \"" + dir.file("none.wav") + "\""), std::string::npos) << bad.err;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "out.mp3"}));
}
#endif

}  // namespace
}  // namespace audiocmd::test
