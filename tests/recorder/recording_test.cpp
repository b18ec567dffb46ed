// Recordings through the real module and through cmdhost, from a known byte pattern fed as ALSA's
// default capture PCM in real time: the saved WAV must hold exactly the first bytes of the pattern,
// under the right header, and as many of them as the time between STARTRECORD and STOPANDSAVE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/recorder/recording_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

struct Format {
  int channels;
  std::uint32_t rate;
  int bits;
};

void PrintTo(const Format& f, std::ostream* os) {
  *os << f.channels << "/" << f.rate << "/" << f.bits;
}

class PatternSource {
 public:
  PatternSource() {
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    ::setenv("TMPDIR", spool_dir().c_str(), 1);
    started = server.start();
    write_file(raw(), pattern);
    use_pattern_as_default(server, raw());
  }
  ~PatternSource() {
    if (old_tmpdir.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
  }
  std::string raw() const { return tmp.file("pattern.raw"); }
  std::string spool_dir() const {
    std::filesystem::create_directories(tmp.path() / "spool");
    return tmp.file("spool");
  }

  TempDir tmp{"rec-test"};
  AudioServer server{tmp.file("srv")};
  bool started = false;
  std::string old_tmpdir;
  std::vector<std::uint8_t> pattern = make_pattern(4u << 20);
};

// The WAV at `path` is a canonical PCM file in format `f` whose data are the first bytes of
// `pattern`, about `seconds` long.
void expect_pattern_recording(const std::string& path, const Format& f,
                              const std::vector<std::uint8_t>& pattern, double seconds) {
  const Wav wav = read_wav(path);
  ASSERT_TRUE(wav.ok) << wav.problem;
  const unsigned align = static_cast<unsigned>(f.channels * (f.bits / 8));
  EXPECT_EQ(wav.format_tag, 1);
  EXPECT_EQ(wav.channels, f.channels);
  EXPECT_EQ(wav.rate, f.rate);
  EXPECT_EQ(wav.bits, f.bits);
  EXPECT_EQ(wav.block_align, align);
  EXPECT_EQ(wav.avg_bytes, align * f.rate);
  ASSERT_EQ(wav.data.size() % align, 0u);
  ASSERT_LE(wav.data.size(), pattern.size());
  // Compare frame by frame so that a failure names the first frame that differs.
  std::size_t first_bad = wav.data.size();
  for (std::size_t i = 0; i < wav.data.size(); ++i) {
    if (wav.data[i] != pattern[i]) {
      first_bad = i;
      break;
    }
  }
  EXPECT_EQ(first_bad, wav.data.size()) << "frame " << first_bad / align << " of " << wav.data.size() / align
                                        << " differs from the fed pattern";
  const double got = static_cast<double>(wav.data.size()) / (align * f.rate);
  EXPECT_GT(got, seconds - 0.15) << "recording too short";
  EXPECT_LT(got, seconds + 0.35) << "recording too long";
}

class BitExact : public ::testing::TestWithParam<Format> {};

TEST_P(BitExact, ModuleSavesExactlyWhatWasCaptured) {
  const Format f = GetParam();
  PatternSource source;
  ASSERT_TRUE(source.started);
  Module module;
  ASSERT_TRUE(module.loaded());
  ASSERT_EQ(module.recordinit(f.channels, f.rate, f.bits), 0);
  ASSERT_EQ(module.startrecord(), 0);
  sleep_ms(1200);
  const std::string wav = source.tmp.file("out.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  expect_pattern_recording(wav, f, source.pattern, 1.2);
  EXPECT_TRUE(std::filesystem::is_empty(source.spool_dir())) << "spool left behind";
  EXPECT_EQ(source.server.capture_streams(), 0) << "input not released";
}

INSTANTIATE_TEST_SUITE_P(Formats, BitExact,
                         ::testing::Values(Format{1, 8000, 8}, Format{2, 44100, 16}, Format{2, 48000, 24},
                                           Format{2, 44100, 32}, Format{1, 22050, 16}),
                         [](const auto& info) {
                           const Format& f = info.param;
                           return std::to_string(f.channels) + "ch_" + std::to_string(f.rate) + "Hz_" +
                                  std::to_string(f.bits) + "bit";
                         });

// The documented way in: a script through the host runner.
TEST(HostRunner, RecordsThePatternBitExact) {
  PatternSource source;
  ASSERT_TRUE(source.started);
  const std::string wav = source.tmp.file("host out.wav");
  const std::string script = source.tmp.file("record.bas");
  std::ofstream(script) << "' two seconds of CD-format audio\n"
                           "RECORDINIT 2, 44100, 16\n"
                           "STARTRECORD\n"
                           "WAIT 2000\n"
                           "STOPANDSAVE \""
                        << wav << "\"\n";
  const std::string command = "'" AUDIOCMD_CMDHOST_PATH "' '" AUDIOCMD_MODULE_PATH "' '" + script + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  expect_pattern_recording(wav, Format{2, 44100, 16}, source.pattern, 2.0);
}

}  // namespace
}  // namespace audiocmd::test
