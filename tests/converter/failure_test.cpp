// SPDX-License-Identifier: MIT
// WAVTOMP3 failures through the real module: the errno reported, an existing destination left as it
// was, and no temporary file left in its folder; for a refused source also the reader's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "converter/wav_reader.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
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

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A WAV file of a compressed format at 8000 Hz: the format chunk's fields, its extension after
// cbSize, and the data chunk's bytes.
std::vector<std::uint8_t> coded_wav(std::uint16_t tag, std::uint16_t channels, std::uint16_t block_align,
                                    std::uint16_t bits, const std::vector<std::uint8_t>& extension,
                                    const std::vector<std::uint8_t>& data) {
  WavLayout l;
  l.format_tag = tag;
  l.channels = channels;
  l.rate = 8000;
  l.bits = bits;
  l.block_align = block_align;
  l.fmt_extension = extension;
  l.data = data;
  return make_wav(l, {});
}

// Mono blocks of 36 bytes (IMA: 4 header + 32 nibble bytes, 65 samples) or 39 bytes (MS: 7 + 32,
// 66 samples), three of them; the second one's header is the one given.
std::vector<std::uint8_t> three_blocks(const std::vector<std::uint8_t>& good,
                                       const std::vector<std::uint8_t>& second) {
  std::vector<std::uint8_t> data;
  for (const auto* header : {&good, &second, &good}) {
    data.insert(data.end(), header->begin(), header->end());
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<std::uint8_t>(0x17 + 31 * i));
  }
  return data;
}
const std::vector<std::uint8_t> kImaHeader = {0x00, 0x01, 40, 0};    // first sample 256, step index 40
const std::vector<std::uint8_t> kImaBadIndex = {0x00, 0x01, 89, 0};  // step index past the table's 88
const std::vector<std::uint8_t> kMsHeader = {6, 0x20, 0x00, 0x10, 0x00, 0x08, 0x00};  // predictor 6
const std::vector<std::uint8_t> kMsBadPredictor = {7, 0x20, 0x00, 0x10, 0x00, 0x08, 0x00};

// MS ADPCM format extension: samples per block and a predictor table of `count` entries, of which
// `present` are written.
std::vector<std::uint8_t> ms_extension(std::uint16_t samples_per_block, std::uint16_t count,
                                       std::size_t present) {
  static const std::int16_t kStandard[7][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                               {240, 0}, {460, -208}, {392, -232}};
  std::vector<std::uint8_t> ext;
  put16(ext, samples_per_block);
  put16(ext, count);
  for (std::size_t i = 0; i < present; ++i) {
    put16(ext, static_cast<std::uint16_t>(kStandard[i % 7][0]));
    put16(ext, static_cast<std::uint16_t>(kStandard[i % 7][1]));
  }
  return ext;
}
const std::vector<std::uint8_t> kImaExtension = {65, 0};  // samples per block

struct BadSource {
  std::string name;
  std::vector<std::uint8_t> bytes;
  int expected_errno;
  // The reader's reason for the refusal: which of its checks fired. Null where the reader takes the
  // file and the encoder refuses it.
  const char* reason;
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
      {"empty_file", {}, EINVAL, "not a WAV file"},
      {"text_file", bytes_of("this is not a WAV file at all, just text\n"), EINVAL, "not a WAV file"},
      {"riff_but_not_wave", bytes_of(std::string("RIFF\x04\0\0\0AVI ", 12)), EINVAL, "not a WAV file"},
      {"data_before_fmt", data_first, EINVAL, "WAV data comes before its format"},
      {"no_data_chunk", no_data, EINVAL, "no data chunk"},
      {"ends_inside_fmt", cut_in_fmt, EINVAL, "WAV format chunk too short"},
      // 15 bytes and its pad byte (the high byte of the bits per sample, 0): the pad is no field.
      {"fmt_of_15_bytes", patched(16, 15), EINVAL, "WAV format chunk too short"},
      {"zero_channels", patched(22, 0), EINVAL, "WAV header declares no channels"},
      {"zero_block_align", patched(32, 0), EINVAL, "WAV header declares a block alignment of 0"},
      {"zero_sample_rate", patched(24, 0), EINVAL, "WAV header declares a sample rate of 0"},
      {"sample_rate_of_5_hz", wav_with([](auto& l) { l.rate = 5; }), ENOTSUP, nullptr},
      {"ima_adpcm_of_three_channels",
       coded_wav(0x11, 3, 36, 4, kImaExtension, std::vector<std::uint8_t>(108, 0)), ENOTSUP,
       "ADPCM of more than 2 channels"},
      {"adpcm_of_16_bits", wav_with([](auto& l) { l.format_tag = 2; }), ENOTSUP,
       "MS ADPCM of other than 4 bits per sample"},
      {"a_law_of_16_bits", wav_with([](auto& l) { l.format_tag = 6; }), EINVAL,
       "G.711 samples of other than 8 bits"},
      // Compressed formats declare 0 bits per sample: unsupported, not malformed.
      {"mp3_in_wav",
       coded_wav(0x55, 2, 1152, 0, {1, 0, 2, 0, 0, 0, 0x80, 4, 1, 0, 0x71, 5}, {0xFF, 0xFB, 0x90}), ENOTSUP,
       "WAV encoding not read"},
      {"gsm_610", coded_wav(0x31, 1, 65, 0, {0x40, 0x01}, std::vector<std::uint8_t>(65 * 3, 0x55)), ENOTSUP,
       "WAV encoding not read"},
      {"ima_adpcm_of_3_bits", coded_wav(0x11, 1, 36, 3, kImaExtension, three_blocks(kImaHeader, kImaHeader)),
       ENOTSUP, "IMA ADPCM of other than 4 bits per sample"},
      // The block alignment is an ADPCM file's block size: it must hold the block headers (4 or 7
      // bytes per channel).
      {"ima_adpcm_block_align_below_its_headers_no_samples_per_block",
       coded_wav(0x11, 2, 7, 4, {0, 0}, std::vector<std::uint8_t>(70, 0)), EINVAL,
       "ADPCM block too small for its headers"},
      {"ms_adpcm_block_align_below_its_headers_no_samples_per_block",
       coded_wav(2, 2, 13, 4, ms_extension(0, 7, 7), std::vector<std::uint8_t>(130, 0)), EINVAL,
       "ADPCM block too small for its headers"},
      {"ima_adpcm_block_align_below_its_headers",
       coded_wav(0x11, 2, 7, 4, {1, 0}, std::vector<std::uint8_t>(70, 0)), EINVAL,
       "ADPCM block too small for its headers"},
      {"ms_adpcm_block_align_below_its_headers",
       coded_wav(2, 2, 13, 4, ms_extension(2, 7, 7), std::vector<std::uint8_t>(130, 0)), EINVAL,
       "ADPCM block too small for its headers"},
      {"ms_adpcm_predictor_table_cut_short",
       coded_wav(2, 1, 39, 4, ms_extension(66, 7, 3), three_blocks(kMsHeader, kMsHeader)), EINVAL,
       "MS ADPCM predictor table missing or cut short"},
      {"ms_adpcm_empty_predictor_table",
       coded_wav(2, 1, 39, 4, ms_extension(66, 0, 0), three_blocks(kMsHeader, kMsHeader)), EINVAL,
       "MS ADPCM predictor table missing or cut short"},
      // A block that names a step index or predictor the decoder does not have is refused, not
      // decoded into noise.
      {"ima_adpcm_block_with_step_index_89",
       coded_wav(0x11, 1, 36, 4, kImaExtension, three_blocks(kImaHeader, kImaBadIndex)), EINVAL,
       "ADPCM block names a predictor or step index out of range"},
      {"ms_adpcm_block_with_predictor_7_of_7",
       coded_wav(2, 1, 39, 4, ms_extension(66, 7, 7), three_blocks(kMsHeader, kMsBadPredictor)), EINVAL,
       "ADPCM block names a predictor or step index out of range"},
      // The 16-bit block alignment cannot describe the frame: 40000 channels of 16 bits.
      {"frame_wider_than_64_kib", wav_with([](auto& l) {
         l.channels = 40000;
         l.data = std::vector<std::uint8_t>(1000, 0);
       }),
       EINVAL, "WAV frame larger than 64 KiB"},
      {"float_16bit", wav_with([](auto& l) { l.encoding = SampleEncoding::ieee_float; }), ENOTSUP,
       "float samples of other than 32 or 64 bits"},
      {"extensible_adpcm_subformat", adpcm_subformat, ENOTSUP, "MS ADPCM of other than 4 bits per sample"},
      {"extensible_unknown_subformat", unknown_subformat, ENOTSUP,
       "WAV sub-format is not a standard format tag"},
  };
}

// Everything of a WAV file through the reader alone: the first failure, with its reason.
Error read_through(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(errno, "test cannot open the file");
  converter::WavReader reader;
  Error e = reader.open(file);
  const auto all = [&](auto* pcm) {
    for (std::size_t frames = 1; !e && frames > 0;) e = reader.read(pcm, converter::kMaxFrames, frames);
  };
  if (!e) {
    switch (reader.format().type) {
      case converter::SampleType::int16:
        all(std::make_unique<std::int16_t[]>(converter::kMaxFrames * 2).get());
        break;
      case converter::SampleType::int32:
        all(std::make_unique<std::int32_t[]>(converter::kMaxFrames * 2).get());
        break;
      case converter::SampleType::float32:
        all(std::make_unique<float[]>(converter::kMaxFrames * 2).get());
        break;
      case converter::SampleType::float64:
        all(std::make_unique<double[]>(converter::kMaxFrames * 2).get());
        break;
    }
  }
  std::fclose(file);
  return e;
}

class BadSourceTest : public ::testing::TestWithParam<BadSource> {};

TEST_P(BadSourceTest, FailsWithErrnoAndChangesNothing) {
  TempDir dir("conv-bad");
  write_file(dir.file("in.wav"), GetParam().bytes);
  write_file(dir.file("out.mp3"), kPrecious);

  const Error read = read_through(dir.file("in.wav"));
  if (GetParam().reason == nullptr) {
    EXPECT_EQ(read.code, 0) << read.why();
  } else {
    EXPECT_EQ(read.code, GetParam().expected_errno);
    EXPECT_STREQ(read.why(), GetParam().reason);
  }
  EXPECT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")), GetParam().expected_errno);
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
    EXPECT_EQ(shared_module().wavtomp3(c.source, c.destination), c.expected);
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
    _exit(shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3")) & 0xFF);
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
  EXPECT_EQ(shared_module().wavtomp3(dir.file("in.wav"), "/dev/full"), ENOSPC);
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace audiocmd::test
