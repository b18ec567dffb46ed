// WAVTOMP3 failures through the real module: the errno reported, an existing destination left as it
// was, and no temporary file left in its folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/converter/module_call.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

const std::vector<std::uint8_t> kPrecious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

std::vector<double> short_tone() {
  return make_tone(3000, 44100, {440, 1250});
}

std::vector<std::uint8_t> wav_with(const std::function<void(WavLayout&)>& edit) {
  WavLayout l;
  edit(l);
  return make_wav(l, short_tone());
}

// Patches the little-endian 16-bit value at `offset` of a plain 44-byte-header file.
std::vector<std::uint8_t> patched(std::size_t offset, std::uint16_t value) {
  std::vector<std::uint8_t> wav = make_wav(WavLayout{}, short_tone());
  wav[offset] = static_cast<std::uint8_t>(value);
  wav[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  return wav;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

struct BadSource {
  std::string name;
  std::vector<std::uint8_t> bytes;
  int expected_errno;
};
void PrintTo(const BadSource& c, std::ostream* os) {
  *os << c.name;
}

std::vector<BadSource> bad_sources() {
  const std::vector<std::uint8_t> header = make_wav(WavLayout{}, {});  // RIFF, fmt (24 bytes), data (8)
  std::vector<std::uint8_t> data_first =
      bytes_of(std::string("RIFF\x24\0\0\0WAVEdata\x04\0\0\0\1\2\3\4", 24));
  data_first.insert(data_first.end(), header.begin() + 12, header.begin() + 36);
  std::vector<std::uint8_t> no_data = make_wav(WavLayout{}, {});
  no_data.resize(no_data.size() - 8);  // header without its data chunk
  std::vector<std::uint8_t> cut_in_fmt = make_wav(WavLayout{}, {});
  cut_in_fmt.resize(30);
  std::vector<std::uint8_t> unknown_subformat = wav_with([](auto& l) { l.extensible = true; });
  std::vector<std::uint8_t> adpcm_subformat = unknown_subformat;
  adpcm_subformat[20 + 24] = 0x02;    // the sub-format GUID of ADPCM
  unknown_subformat[20 + 30] = 0x11;  // a GUID outside the standard family

  return {
      {"empty_file", {}, EINVAL},
      {"text_file", bytes_of("this is not a WAV file at all, just text\n"), EINVAL},
      {"riff_but_not_wave", bytes_of(std::string("RIFF\x04\0\0\0AVI ", 12)), EINVAL},
      {"data_before_fmt", data_first, EINVAL},
      {"no_data_chunk", no_data, EINVAL},
      {"ends_inside_fmt", cut_in_fmt, EINVAL},
      {"zero_channels", patched(22, 0), EINVAL},
      {"zero_block_align", patched(32, 0), EINVAL},
      {"zero_sample_rate", patched(24, 0), EINVAL},
      {"sample_rate_of_5_hz", wav_with([](auto& l) { l.rate = 5; }), ENOTSUP},
      {"three_channels", wav_with([](auto& l) { l.channels = 3; }), ENOTSUP},
      {"adpcm", wav_with([](auto& l) { l.format_tag = 2; }), ENOTSUP},
      {"a_law", wav_with([](auto& l) {
         l.format_tag = 6;
         l.bits = 8;
       }),
       ENOTSUP},
      {"float_16bit", wav_with([](auto& l) { l.encoding = SampleEncoding::ieee_float; }), ENOTSUP},
      {"extensible_adpcm_subformat", adpcm_subformat, ENOTSUP},
      {"extensible_unknown_subformat", unknown_subformat, ENOTSUP},
  };
}

class BadSourceTest : public ::testing::TestWithParam<BadSource> {};

TEST_P(BadSourceTest, FailsWithErrnoAndChangesNothing) {
  TempDir dir("conv-bad");
  write_file(dir.file("in.wav"), GetParam().bytes);
  write_file(dir.file("out.mp3"), kPrecious);

  EXPECT_EQ(call_wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), GetParam().expected_errno);
  EXPECT_EQ(read_file(dir.file("out.mp3")), kPrecious);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "out.mp3"}));
}

INSTANTIATE_TEST_SUITE_P(Sources, BadSourceTest, ::testing::ValuesIn(bad_sources()),
                         [](const auto& info) { return info.param.name; });

// Paths that cannot be read or written: the errno of the failing call, nothing changed.
TEST(PathFailures, ReportTheSystemsErrno) {
  TempDir dir("conv-paths");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, short_tone()));
  write_file(dir.file("out.mp3"), kPrecious);
  std::filesystem::create_directory(dir.path() / "folder");
  const struct {
    std::string source, destination;
    int expected;
  } cases[] = {
      {dir.file("missing.wav"), dir.file("out.mp3"), ENOENT},
      {dir.file("folder"), dir.file("out.mp3"), EISDIR},
      {dir.file("in.wav"), dir.file("no-such-folder/out.mp3"), ENOENT},
      {dir.file("in.wav"), dir.file("folder"), EISDIR},
      {dir.file("in.wav/x"), dir.file("out.mp3"), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    EXPECT_EQ(call_wavtomp3(c.source, c.destination), c.expected);
    EXPECT_EQ(read_file(dir.file("out.mp3")), kPrecious);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"folder", "in.wav", "out.mp3"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "folder"));
  }
}

// A write that fails part-way (here: the file-size limit) fails the command, keeps the old file and
// removes the temporary one. Run in a child so the limit touches nothing else.
TEST(WriteFailures, FileSizeLimitKeepsTheOldDestination) {
  TempDir dir("conv-efbig");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, make_tone(44100 * 3, 44100, {440, 1250})));
  write_file(dir.file("out.mp3"), kPrecious);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(call_wavtomp3(dir.file("in.wav"), dir.file("out.mp3")) & 0xFF);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EFBIG);
  EXPECT_EQ(read_file(dir.file("out.mp3")), kPrecious);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "out.mp3"}));
}

// A device is written in place, so its write error is the one reported.
TEST(WriteFailures, FullDeviceReportsEnospc) {
  TempDir dir("conv-full");
  write_file(dir.file("in.wav"), make_wav(WavLayout{}, short_tone()));
  EXPECT_EQ(call_wavtomp3(dir.file("in.wav"), "/dev/full"), ENOSPC);
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace audiocmd::test
