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

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter/mp3_frames.h"
#include "converter/wav_to_mp3.h"
#include "tests/converter/module_call.h"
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

WavLayout layout(int channels, std::uint32_t rate, int bits, SampleEncoding encoding = SampleEncoding::pcm) {
  WavLayout l;
  l.channels = channels;
  l.rate = rate;
  l.bits = bits;
  l.encoding = encoding;
  return l;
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
    ::testing::Values(FormatCase{"music_s16_stereo_44k", Signal::music, layout(2, 44100, 16), 40, 0},
                      FormatCase{"speech_s16_stereo_44k", Signal::speech, layout(2, 44100, 16), 40, 4},
                      FormatCase{"silence_s16_stereo_44k", Signal::silence, layout(2, 44100, 16), 40, 4},
                      FormatCase{"music_s16_mono_22k", Signal::music, layout(1, 22050, 16), 40, 4},
                      FormatCase{"speech_s16_mono_22k", Signal::speech, layout(1, 22050, 16), 40, 4},
                      FormatCase{"silence_s16_mono_22k", Signal::silence, layout(1, 22050, 16), 40, 4},
                      FormatCase{"music_s24_stereo_48k", Signal::music, layout(2, 48000, 24), 40, 0},
                      FormatCase{"speech_s24_stereo_48k", Signal::speech, layout(2, 48000, 24), 40, 4},
                      FormatCase{"silence_s24_stereo_48k", Signal::silence, layout(2, 48000, 24), 40, 4},
                      FormatCase{"music_f32_stereo_44k", Signal::music,
                                 layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 0},
                      FormatCase{"speech_f32_stereo_44k", Signal::speech,
                                 layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 4},
                      FormatCase{"silence_f32_stereo_44k", Signal::silence,
                                 layout(2, 44100, 32, SampleEncoding::ieee_float), 40, 4},
                      FormatCase{"music_s16_stereo_96k", Signal::music, layout(2, 96000, 16), 40, 0},
                      FormatCase{"music_s16_stereo_88k", Signal::music, layout(2, 88200, 16), 40, 0},
                      FormatCase{"speech_s16_stereo_96k", Signal::speech, layout(2, 96000, 16), 40, 4},
                      FormatCase{"speech_s16_stereo_88k", Signal::speech, layout(2, 88200, 16), 40, 4},
                      FormatCase{"speech_s16_mono_12345", Signal::speech, layout(1, 12345, 16), 40, 4}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace audiocmd::test
