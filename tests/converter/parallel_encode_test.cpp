// SPDX-License-Identifier: MIT
// The segmented WAVTOMP3: its decoded audio (libmpg123, gapless) is the serial encode's, sample for
// sample and length for length, for every kind of signal, sample format and rate; its tag frame
// describes the joined stream as the encoder would; players see the same length and can seek into
// it; and what it cannot join exactly, or cannot read ahead, is encoded serially.
// The segment sizes are lowered here so that short files make several seams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter/mp3_frames.h"
#include "converter/wav_to_mp3.h"
#include "platform/parallel.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

using converter::SegmentLimits;
using converter::SegmentOutcome;

SegmentLimits serial_only() {
  SegmentLimits l;
  l.min_frames = UINT64_MAX;
  return l;
}

// `segments` segments of at least 250 frames (6.5 s at 44.1 kHz) each, whatever the machine.
SegmentLimits segmented(unsigned segments) {
  SegmentLimits l;
  l.min_frames = 0;
  l.min_segment_frames = 250;
  l.cpus = segments;
  l.max_threads = segments;
  return l;
}

struct Converted {
  std::vector<std::uint8_t> bytes;
  DecodedAudio audio;
  SegmentOutcome outcome;
};

Converted convert(const std::string& wav, const std::string& mp3, const SegmentLimits& limits) {
  Converted c;
  const Error e = converter::wav_to_mp3(wav.c_str(), mp3.c_str(), limits, c.outcome);
  EXPECT_FALSE(e) << e.code << " " << e.why();
  c.bytes = read_file(mp3);
  c.audio = decode_mp3(mp3);
  EXPECT_EQ(c.audio.error, "");
  return c;
}

// Decoded output equal sample for sample; on a difference, where the first one is.
::testing::AssertionResult same_decode(const DecodedAudio& serial, const DecodedAudio& parallel) {
  if (serial.rate != parallel.rate || serial.channels != parallel.channels) {
    return ::testing::AssertionFailure() << "format " << parallel.rate << "/" << parallel.channels
                                         << ", serial " << serial.rate << "/" << serial.channels;
  }
  if (serial.samples.size() != parallel.samples.size()) {
    return ::testing::AssertionFailure() << parallel.frames() << " frames, serial " << serial.frames();
  }
  std::size_t differ = 0, first = SIZE_MAX;
  for (std::size_t i = 0; i < serial.samples.size(); ++i) {
    if (serial.samples[i] != parallel.samples[i]) {
      ++differ;
      if (first == SIZE_MAX) first = i;
    }
  }
  if (differ == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differ << " samples differ, the first at frame "
                                       << first / static_cast<std::size_t>(serial.channels);
}

struct FormatCase {
  std::string name;
  Signal signal;
  WavLayout layout;
  double seconds;
  unsigned segments;  // 0: a class the segmented path must leave to the serial one
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SegmentedFormats, DecodesAsTheSerialEncode) {
  const FormatCase& c = GetParam();
  TempDir dir("conv-par");
  const auto frames = static_cast<std::size_t>(c.seconds * c.layout.rate);
  write_file(dir.file("in.wav"),
             make_wav(c.layout, make_signal(c.signal, frames, c.layout.rate, c.layout.channels)));
  const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
  const Converted parallel = convert(dir.file("in.wav"), dir.file("parallel.mp3"), segmented(4));
  EXPECT_EQ(parallel.outcome.segments, c.segments) << parallel.outcome.reason;
  EXPECT_TRUE(same_decode(serial.audio, parallel.audio));
  if (c.segments == 0) {
    EXPECT_EQ(parallel.bytes, serial.bytes);
  }
}

// Each signal in the four sample formats; the resampled rates (the encoder writes 48 kHz for
// 88.2 and 96 kHz, 16 kHz for 12345 Hz) put the seams on a coarser grid. Dense stereo music has
// frames near the top bit rate whose quantisation the bit reservoir decides, and a later segment's
// reservoir is not the serial encoder's: it is encoded serially.
INSTANTIATE_TEST_SUITE_P(
    All, SegmentedFormats,
    ::testing::Values(
        FormatCase{"music_s16_stereo_44k", Signal::music, plain_layout(2, 44100, 16), 40, 0},
        FormatCase{"speech_s16_stereo_44k", Signal::speech, plain_layout(2, 44100, 16), 40, 4},
        FormatCase{"silence_s16_stereo_44k", Signal::silence, plain_layout(2, 44100, 16), 40, 4},
        FormatCase{"music_s16_mono_22k", Signal::music, plain_layout(1, 22050, 16), 40, 4},
        FormatCase{"speech_s16_mono_22k", Signal::speech, plain_layout(1, 22050, 16), 40, 4},
        FormatCase{"silence_s16_mono_22k", Signal::silence, plain_layout(1, 22050, 16), 40, 4},
        FormatCase{"music_s24_stereo_48k", Signal::music, plain_layout(2, 48000, 24), 40, 0},
        FormatCase{"speech_s24_stereo_48k", Signal::speech, plain_layout(2, 48000, 24), 40, 4},
        FormatCase{"silence_s24_stereo_48k", Signal::silence, plain_layout(2, 48000, 24), 40, 4},
        FormatCase{"music_f32_stereo_44k", Signal::music,
                   plain_layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 0},
        FormatCase{"speech_f32_stereo_44k", Signal::speech,
                   plain_layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 4},
        FormatCase{"silence_f32_stereo_44k", Signal::silence,
                   plain_layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 4},
        FormatCase{"music_s16_stereo_96k", Signal::music, plain_layout(2, 96000, 16), 40, 0},
        FormatCase{"music_s16_stereo_88k", Signal::music, plain_layout(2, 88200, 16), 40, 0},
        FormatCase{"speech_s16_stereo_96k", Signal::speech, plain_layout(2, 96000, 16), 40, 4},
        FormatCase{"speech_s16_stereo_88k", Signal::speech, plain_layout(2, 88200, 16), 40, 4},
        FormatCase{"speech_s16_mono_12345", Signal::speech, plain_layout(1, 12345, 16), 40, 4}),
    [](const auto& info) { return info.param.name; });

// A speech-like file long enough for four seams, converted both ways once for the tests below.
class SegmentedFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("conv-par-file");
    write_file(dir_->file("in.wav"),
               make_wav(plain_layout(2, 44100, 16), make_signal(Signal::speech, 44100 * 50, 44100, 2, 7)));
    serial_ = new Converted(convert(dir_->file("in.wav"), dir_->file("serial.mp3"), serial_only()));
    parallel_ = new Converted(convert(dir_->file("in.wav"), dir_->file("parallel.mp3"), segmented(5)));
  }
  static void TearDownTestSuite() {
    delete parallel_;
    delete serial_;
    delete dir_;
  }
  static TempDir* dir_;
  static Converted* serial_;
  static Converted* parallel_;
};
TempDir* SegmentedFile::dir_ = nullptr;
Converted* SegmentedFile::serial_ = nullptr;
Converted* SegmentedFile::parallel_ = nullptr;

// Offset of the tag ("Xing", as the encoder names a variable-bitrate one) in a stream.
std::size_t tag_fields(const converter::mp3::Stream& s) {
  for (std::size_t at : {13u, 21u, 36u}) {
    if (at + 4 <= s.tag_frame_size && std::memcmp(s.bytes.data() + s.tag_frame_offset + at, "Xing", 4) == 0) {
      return s.tag_frame_offset + at;
    }
  }
  return SIZE_MAX;
}

// Rebuilding the serial encoder's own tag from its frames gives its bytes back: the frame count,
// stream size, seek table and both CRCs are computed as the encoder computes them. The joined
// stream's tag holds the same frame count and encoder fields (delay and padding among them), and
// is consistent with its own frames.
TEST_F(SegmentedFile, TagFrameDescribesTheStreamAsTheEncoderDoes) {
  ASSERT_EQ(parallel_->outcome.segments, 5u) << parallel_->outcome.reason;
  converter::mp3::Stream serial, parallel;
  ASSERT_TRUE(converter::mp3::parse(serial_->bytes, serial));
  ASSERT_TRUE(converter::mp3::parse(parallel_->bytes, parallel));
  ASSERT_EQ(serial.frames.size(), parallel.frames.size());
  for (const converter::mp3::Stream* s : {&serial, &parallel}) {
    const std::size_t x = tag_fields(*s);
    ASSERT_NE(x, SIZE_MAX);
    const auto tag_begin = s->bytes.begin() + static_cast<std::ptrdiff_t>(s->tag_frame_offset);
    const std::vector<std::uint8_t> original(tag_begin,
                                             tag_begin + static_cast<std::ptrdiff_t>(s->tag_frame_size));
    std::vector<std::uint8_t> tag = original;
    const std::size_t at = x - s->tag_frame_offset;
    // Frame count, stream size and seek table; music length, music CRC and tag CRC.
    std::fill(tag.begin() + static_cast<std::ptrdiff_t>(at + 8),
              tag.begin() + static_cast<std::ptrdiff_t>(at + 116), 0x5A);
    std::fill(tag.begin() + static_cast<std::ptrdiff_t>(at + 148),
              tag.begin() + static_cast<std::ptrdiff_t>(at + 156), 0x5A);
    const std::size_t first = s->frames.front().offset, end = s->frames.back().offset + s->frames.back().size;
    ASSERT_TRUE(converter::mp3::rebuild_tag(tag, s->bytes.subspan(first, end - first), s->frames));
    EXPECT_EQ(tag, original) << (s == &serial ? "serial" : "joined");
  }
  const std::size_t xs = tag_fields(serial), xp = tag_fields(parallel);
  EXPECT_EQ(std::memcmp(serial.bytes.data() + xs + 8, parallel.bytes.data() + xp + 8, 4), 0);  // frames
  EXPECT_EQ(std::memcmp(serial.bytes.data() + xs + 116, parallel.bytes.data() + xp + 116, 32),
            0);  // encoder, delay, padding
}

// The splice on its own: a stream joined to itself at a frame, its reservoir bytes moved into the
// free end of the frames before, decodes as the stream; a frame whose reservoir needs more than
// that free space is refused and changes nothing.
TEST_F(SegmentedFile, JoinMovesTheReservoirOrRefuses) {
  converter::mp3::Stream s;
  ASSERT_TRUE(converter::mp3::parse(serial_->bytes, s));
  converter::mp3::Joiner joiner;
  const std::size_t at = s.frames.size() / 2;
  joiner.start(s, at + 40);
  ASSERT_GT(s.frames[at].main_begin, 0u);
  ASSERT_TRUE(joiner.join(at, s, at));
  joiner.append_tail(s.bytes.subspan(s.tail_begin));
  write_file(dir_->file("self.mp3"), joiner.bytes());
  EXPECT_TRUE(same_decode(serial_->audio, decode_mp3(dir_->file("self.mp3"))));

  // After a frame that filled its payload, the free end is smaller than a later reservoir.
  std::size_t tight = SIZE_MAX, needy = SIZE_MAX;
  for (std::size_t f = 1; f + 1 < s.frames.size() && tight == SIZE_MAX; ++f) {
    const std::size_t free_end =
        s.frames[f].payload_pos + s.frames[f].payload_size() - s.frames[f].main_end();
    for (std::size_t g = 0; g < s.frames.size(); ++g) {
      if (s.frames[g].main_begin > free_end &&
          s.frames[f].main_end() <= s.frames[f].payload_pos + s.frames[f].payload_size()) {
        tight = f + 1, needy = g;
        break;
      }
    }
  }
  ASSERT_NE(tight, SIZE_MAX);
  converter::mp3::Joiner refused;
  refused.start(s, tight);
  const std::vector<std::uint8_t> before = refused.bytes();
  EXPECT_FALSE(refused.fits(tight, s, needy));
  EXPECT_FALSE(refused.join(tight, s, needy));
  EXPECT_EQ(refused.bytes(), before);
}

// What players see: the same duration (ffprobe, from the tag frame), and a seek into the middle
// of the joined stream (libmpg123, accurate) lands where the serial encode's decode has the same
// samples.
TEST_F(SegmentedFile, PlayersSeeTheSameLengthAndCanSeekIntoIt) {
  ASSERT_EQ(parallel_->outcome.segments, 5u) << parallel_->outcome.reason;
  const auto duration = [](const std::string& path) {
    const ProcessResult r = run_process(
        {FFPROBE_EXECUTABLE, "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(duration(dir_->file("parallel.mp3")), duration(dir_->file("serial.mp3")));

  mpg123_handle* mh = mpg123_new(nullptr, nullptr);
  ASSERT_NE(mh, nullptr);
  mpg123_param(mh, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
  ASSERT_EQ(mpg123_open(mh, dir_->file("parallel.mp3").c_str()), MPG123_OK);
  for (const off_t at : {off_t{44100 * 23 + 17}, off_t{44100 * 41}}) {
    ASSERT_EQ(mpg123_seek(mh, at, SEEK_SET), at);
    std::vector<float> got(4096 * 2);
    std::size_t filled = 0;  // bytes
    while (filled < got.size() * sizeof(float)) {
      std::size_t done = 0;
      const int rc = mpg123_read(mh, reinterpret_cast<unsigned char*>(got.data()) + filled,
                                 got.size() * sizeof(float) - filled, &done);
      ASSERT_TRUE(rc == MPG123_OK || rc == MPG123_NEW_FORMAT) << mpg123_plain_strerror(rc);
      filled += done;
    }
    const float* want = serial_->audio.samples.data() + at * 2;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want)) << "at " << at;
  }
  mpg123_close(mh);
  mpg123_delete(mh);
}

// A source that cannot be read ahead (a FIFO) is encoded serially, as lame would.
TEST_F(SegmentedFile, APipeIsEncodedSerially) {
  const std::string fifo = dir_->file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const std::vector<std::uint8_t> wav = read_file(dir_->file("in.wav"));
    std::FILE* f = std::fopen(fifo.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  });
  const Converted piped = convert(fifo, dir_->file("piped.mp3"), segmented(5));
  writer.join();
  EXPECT_EQ(piped.outcome.segments, 0u);
  EXPECT_STREQ(piped.outcome.reason, "the source cannot be read ahead");
  EXPECT_EQ(piped.bytes, serial_->bytes);
}

// Through the module with its own limits: a 30 s recording keeps lame's bytes; a 90 s one is
// segmented where the process may use two CPUs or more, and decodes as lame's MP3 does.
TEST(SegmentedModule, ShortFilesKeepLamesBytesAndLongOnesItsDecode) {
  TempDir dir("conv-par-module");
  for (const int seconds : {30, 90}) {
    const std::string wav = dir.file("in" + std::to_string(seconds) + ".wav");
    write_file(wav, make_wav(plain_layout(2, 44100, 16),
                             make_signal(Signal::speech, 44100u * seconds, 44100, 2, 3)));
    const std::string ours = dir.file("ours.mp3"), lames = dir.file("lame.mp3");
    ASSERT_EQ(shared_module().wavtomp3(wav, ours), 0);
    const ProcessResult r =
        run_process({LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", wav, lames});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (seconds == 30 || platform::usable_cpus() < 2) {
      EXPECT_EQ(read_file(ours), read_file(lames)) << seconds << " s";
    } else {
      EXPECT_NE(read_file(ours), read_file(lames)) << "not segmented";
      EXPECT_TRUE(same_decode(decode_mp3(lames), decode_mp3(ours)));
    }
  }
}

// Random signals (music-, speech- and silence-like stretches at random levels, mono and stereo)
// cut at random places into 2 to 8 segments: whatever is joined decodes as the serial encode.
TEST(SegmentedRandom, EveryJoinDecodesAsTheSerialEncode) {
  std::mt19937 rng(2026);
  TempDir dir("conv-par-random");
  unsigned joined = 0;
  for (int round = 0; round < 8; ++round) {
    const int channels = 1 + static_cast<int>(rng() % 2);
    const std::uint32_t rate = channels == 1 ? 22050 : 44100;
    std::vector<double> samples;
    while (samples.size() < static_cast<std::size_t>(rate) * 24 * static_cast<std::size_t>(channels)) {
      const auto kind = static_cast<Signal>(rng() % 3);
      const std::size_t frames = rate / 2 + rng() % (rate * 5);
      const double level = 0.1 + 0.9 * static_cast<double>(rng() % 1000) / 1000.0;
      for (double v : make_signal(kind, frames, rate, channels, static_cast<std::uint32_t>(rng()))) {
        samples.push_back(v * level);
      }
    }
    const std::string wav = dir.file("in.wav");
    write_file(wav, make_wav(plain_layout(channels, rate, 16), samples));
    SegmentLimits limits = segmented(2 + static_cast<unsigned>(rng() % 7));
    limits.min_segment_frames = 140 + rng() % 200;
    const Converted serial = convert(wav, dir.file("serial.mp3"), serial_only());
    const Converted parallel = convert(wav, dir.file("parallel.mp3"), limits);
    EXPECT_TRUE(same_decode(serial.audio, parallel.audio))
        << "round " << round << ", " << parallel.outcome.segments << " segments";
    if (parallel.outcome.segments == 0) {
      EXPECT_EQ(parallel.bytes, serial.bytes) << parallel.outcome.reason;
    }
    joined += parallel.outcome.segments != 0;
  }
  EXPECT_GE(joined, 4u);
}

}  // namespace
}  // namespace audiocmd::test
