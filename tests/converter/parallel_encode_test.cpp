// SPDX-License-Identifier: MIT
// The segmented WAVTOMP3: the joined stream is valid (every frame's main data where its side
// information says, no main_data_begin beyond its frame's limit, a tag frame that describes the
// frames), decodes without a complaint from mpg123 to the source's length, keeps the serial
// encode's quality around every seam, and has the same bytes whatever the CPUs; the splice itself
// moves each frame's main data intact at the edges of the free space; short, compressed and piped
// inputs keep lame's own bytes; a 64 KiB stack serves the call.
// The segment sizes are lowered here (where the module's own are not what is tested) so that short
// files make several seams.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter/mp3_frames.h"
#include "converter/mp3_seams.h"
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
namespace mp3 = converter::mp3;

SegmentLimits serial_only() {
  SegmentLimits l;
  l.min_seconds = UINT32_MAX;
  return l;
}

// Segments of `frames` MPEG frames and more, from any length on.
SegmentLimits small_segments(std::uint64_t frames = 120) {
  SegmentLimits l;
  l.min_seconds = 0;
  l.segment_frames = frames;
  l.short_frames = 0;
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

// The conversion on a thread that may use the first `cpus` CPUs of the process's (0: all of them).
Converted convert_on_cpus(unsigned cpus, const std::string& wav, const std::string& mp3,
                          const SegmentLimits& limits) {
  Converted c;
  std::thread([&] {
    if (cpus != 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      cpu_set_t pinned;
      CPU_ZERO(&pinned);
      for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < static_cast<int>(cpus); ++cpu) {
        if (CPU_ISSET(cpu, &set)) CPU_SET(cpu, &pinned), ++n;
      }
      sched_setaffinity(0, sizeof pinned, &pinned);
    }
    c = convert(wav, mp3, limits);
  }).join();
  return c;
}

// What mpg123 says of the file beyond its banner: any error or warning it prints while decoding.
std::string mpg123_complaints(const std::string& path) {
  const ProcessResult r = run_process({"mpg123", "-t", path});
  std::string complaints;
  std::size_t at = 0;
  for (std::size_t end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = r.err.substr(at, end - at);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (lower.find("error") != std::string::npos || lower.find("warning") != std::string::npos)
      complaints += line + "\n";
  }
  if (r.exit_code != 0) complaints += "exit " + std::to_string(r.exit_code);
  return complaints;
}

// The stream as a decoder must find it: frames back to back, each frame's main data within the
// reservoir and its own payload, no main_data_begin beyond what its frame may hold, and a tag frame
// whose counts, seek table and CRCs are those of the frames after it.
::testing::AssertionResult valid_stream(const std::vector<std::uint8_t>& bytes) {
  mp3::Stream s;
  if (!mp3::parse(bytes, s)) return ::testing::AssertionFailure() << "main data outside the reservoir";
  if (s.frames.empty() || s.tag_frame_offset == SIZE_MAX) return ::testing::AssertionFailure() << "no frames";
  const std::size_t tail = bytes.size() - s.tail_begin;
  if (tail != 0 && !(tail == 128 && std::memcmp(bytes.data() + s.tail_begin, "TAG", 3) == 0))
    return ::testing::AssertionFailure() << tail << " bytes after the last frame";
  mp3::TagTotals totals;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    const mp3::Frame& f = s.frames[i];
    if (f.main_begin > mp3::max_main_begin(f.mpeg1, f.size))
      return ::testing::AssertionFailure()
             << "frame " << i << ": main_data_begin " << f.main_begin << " at " << f.kbps << " kbit/s";
    totals.add(s.bytes.subspan(f.offset, f.size), f.kbps);
  }
  const auto tag_at = bytes.begin() + static_cast<std::ptrdiff_t>(s.tag_frame_offset);
  const std::vector<std::uint8_t> tag(tag_at, tag_at + static_cast<std::ptrdiff_t>(s.tag_frame_size));
  std::vector<std::uint8_t> rebuilt = tag;
  if (!totals.apply(rebuilt) || rebuilt != tag)
    return ::testing::AssertionFailure() << "the tag frame is stale";
  return ::testing::AssertionSuccess();
}

// Signal-to-noise ratio of `decoded` against `source` over frames [from, to), in dB; with
// `signal_too` false, the noise's level alone (dB below full scale, for stretches of silence).
double snr(const std::vector<double>& source, const DecodedAudio& decoded, std::size_t from, std::size_t to,
           bool signal_too = true) {
  const auto channels = static_cast<std::size_t>(decoded.channels);
  double signal = 0, noise = 0;
  for (std::size_t i = from * channels; i < to * channels && i < decoded.samples.size(); ++i) {
    signal += source[i] * source[i];
    noise += (source[i] - decoded.samples[i]) * (source[i] - decoded.samples[i]);
  }
  return 10 * std::log10((signal_too ? signal : static_cast<double>(to - from)) / (noise + 1e-20));
}

struct FormatCase {
  std::string name;
  Signal signal;
  WavLayout layout;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedFormats : public ::testing::TestWithParam<FormatCase> {};

// Each kind of signal and sample format, and the rates the encoder resamples (96 and 88.2 kHz to
// 48 kHz, 12345 Hz to 16 kHz: seams on a coarser grid) or writes as MPEG-2 and 2.5: two to ten
// seams each. Around a seam the decode is no worse than the serial one's by more than a trace; a cut
// without its lead-in or a reservoir byte out of place costs several dB there.
TEST_P(SegmentedFormats, JoinIntoAValidStreamOfTheSourcesLengthAndQuality) {
  const FormatCase& c = GetParam();
  TempDir dir("conv-par");
  const std::uint32_t rate = c.layout.rate;
  const auto frames = static_cast<std::size_t>(30 * rate);
  const std::vector<double> source = make_signal(c.signal, frames, rate, c.layout.channels, 5);
  write_file(dir.file("in.wav"), make_wav(c.layout, source));
  const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
  const Converted joined = convert(dir.file("in.wav"), dir.file("joined.mp3"), small_segments());
  ASSERT_GE(joined.outcome.segments, 3u) << joined.outcome.reason;
  EXPECT_TRUE(valid_stream(joined.bytes));
  EXPECT_EQ(mpg123_complaints(dir.file("joined.mp3")), "");
  EXPECT_EQ(joined.audio.frames(), serial.audio.frames());
  if (joined.audio.rate != static_cast<long>(rate)) return;  // resampled: no sample-wise comparison
  EXPECT_EQ(joined.audio.frames(), frames);
  for (const std::uint64_t cut : joined.outcome.cuts) {
    const auto at = static_cast<std::size_t>(cut * joined.outcome.frame_samples);
    const std::size_t from = at > rate / 10 + 1105 ? at - rate / 10 - 1105 : 0, to = at + rate / 10;
    EXPECT_GT(snr(source, joined.audio, from, to, false), snr(source, serial.audio, from, to, false) - 0.5)
        << "cut " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SegmentedFormats,
    ::testing::Values(FormatCase{"speech_s16_stereo_44k", Signal::speech, plain_layout(2, 44100, 16)},
                      FormatCase{"music_s16_stereo_44k", Signal::music, plain_layout(2, 44100, 16)},
                      FormatCase{"silence_s16_stereo_44k", Signal::silence, plain_layout(2, 44100, 16)},
                      FormatCase{"noise_s16_stereo_44k", Signal::noise, plain_layout(2, 44100, 16)},
                      FormatCase{"noisy_speech_s24_stereo_48k", Signal::noisy_speech,
                                 plain_layout(2, 48000, 24)},
                      FormatCase{"music_f32_stereo_44k", Signal::music,
                                 plain_layout(2, 44100, 32, SampleEncoding::ieee_float)},
                      FormatCase{"music_s16_stereo_32k", Signal::music, plain_layout(2, 32000, 16)},
                      FormatCase{"speech_s16_mono_22k", Signal::speech, plain_layout(1, 22050, 16)},
                      FormatCase{"music_s16_stereo_22k", Signal::music, plain_layout(2, 22050, 16)},
                      FormatCase{"music_s16_mono_8k", Signal::music, plain_layout(1, 8000, 16)},
                      FormatCase{"music_s16_stereo_96k", Signal::music, plain_layout(2, 96000, 16)},
                      FormatCase{"speech_s16_stereo_88k", Signal::speech, plain_layout(2, 88200, 16)},
                      FormatCase{"speech_s16_mono_12345", Signal::speech, plain_layout(1, 12345, 16)}),
    [](const auto& info) { return info.param.name; });

// With the module's own segments (a seam every 27 s, as in an input long enough to have them) on
// dense music and on speech over a room's noise floor: the SNR against the source within 0.01 dB
// of the serial encode's over 100 ms on either side of every seam, and within 0.001 dB over the
// whole file; the size within 0.1 %.
TEST(SegmentedQuality, AroundEverySeamAsTheSerialEncode) {
  TempDir dir("conv-par-quality");
  SegmentLimits limits;
  limits.short_frames = 0;
  for (const Signal signal : {Signal::music, Signal::noisy_speech}) {
    SCOPED_TRACE(signal == Signal::music ? "music" : "noisy speech");
    const std::size_t frames = 44100 * 85;
    const std::vector<double> source = make_signal(signal, frames, 44100, 2, 11);
    write_file(dir.file("in.wav"), make_wav(plain_layout(2, 44100, 16), source));
    const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
    const Converted joined = convert(dir.file("in.wav"), dir.file("joined.mp3"), limits);
    ASSERT_EQ(joined.outcome.segments, 3u) << joined.outcome.reason;
    ASSERT_EQ(joined.audio.frames(), frames);
    for (const std::uint64_t cut : joined.outcome.cuts) {
      const std::size_t at = cut * 1152 - 1105, from = at - 4410, to = at + 4410;
      EXPECT_NEAR(snr(source, joined.audio, from, to), snr(source, serial.audio, from, to), 0.01)
          << "cut " << cut;
    }
    EXPECT_NEAR(snr(source, joined.audio, 0, frames), snr(source, serial.audio, 0, frames), 0.001);
    const double size_ratio =
        static_cast<double>(joined.bytes.size()) / static_cast<double>(serial.bytes.size());
    EXPECT_NEAR(size_ratio, 1.0, 0.001);
  }
}

struct FallbackCase {
  std::string name;
  WavLayout layout;
  std::uint64_t uncut;  // seam i is tried at no cut where bit i - 1 is set; 0: the last seam alone
};

void PrintTo(const FallbackCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentedFallback : public ::testing::TestWithParam<FallbackCase> {};

// Seams that no cut joins (the test's limits let them try none) are made all the same. A seam alone
// is left out: the two segments are encoded again as one. Where the segment before such a seam was
// itself encoded again, the later one is encoded again with its reservoir emptied at the seam. So
// every seam uncut alternates the two, and the last seam (its segment's encoder makes the tag
// frame) and the coarser grids of MPEG-2 and resampled input take them too. The stream is valid,
// mpg123 content, of the source's length, as good as the serial encode around every seam but for a
// trace (a reservoir byte out of place or a lead-in lost costs dB), and the same bytes on one CPU
// and on all.
TEST_P(SegmentedFallback, SeamsThatNoCutJoinsAreMadeAllTheSame) {
  const FallbackCase& c = GetParam();
  TempDir dir("conv-par-fallback");
  const std::uint32_t rate = c.layout.rate;
  const auto frames = static_cast<std::size_t>(30 * rate);
  const std::vector<double> source = make_signal(Signal::music, frames, rate, c.layout.channels, 13);
  write_file(dir.file("in.wav"), make_wav(c.layout, source));
  const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
  const unsigned seams =
      convert(dir.file("in.wav"), dir.file("cut.mp3"), small_segments()).outcome.segments - 1;
  ASSERT_GE(seams, 4u);
  SegmentLimits limits = small_segments();
  limits.uncut_seams = c.uncut != 0 ? c.uncut : std::uint64_t{1} << (seams - 1);
  const Converted joined = convert_on_cpus(1, dir.file("in.wav"), dir.file("joined.mp3"), limits);
  const unsigned uncut = std::min<unsigned>(seams, static_cast<unsigned>(std::popcount(limits.uncut_seams)));
  EXPECT_EQ(joined.outcome.merged, (uncut + 1) / 2);
  EXPECT_EQ(joined.outcome.drained, uncut / 2);
  EXPECT_TRUE(valid_stream(joined.bytes));
  EXPECT_EQ(mpg123_complaints(dir.file("joined.mp3")), "");
  EXPECT_EQ(joined.audio.frames(), serial.audio.frames());
  EXPECT_TRUE(convert_on_cpus(0, dir.file("in.wav"), dir.file("all.mp3"), limits).bytes == joined.bytes);
  // Where every seam is uncut, none grows a frame (neither way moves reservoir bytes), and every
  // second one is drained: the frame at its cut draws on no reservoir, so it follows any frame.
  if (c.uncut == ~std::uint64_t{0}) {
    EXPECT_EQ(joined.outcome.grown, 0u);
  }
  mp3::Stream stream;
  ASSERT_TRUE(mp3::parse(joined.bytes, stream));
  for (std::size_t s = 1; c.uncut == ~std::uint64_t{0} && s < joined.outcome.cuts.size(); s += 2)
    EXPECT_EQ(stream.frames[joined.outcome.cuts[s]].main_begin, 0u) << "seam " << s + 1;
  if (joined.audio.rate != static_cast<long>(rate)) return;  // resampled: no sample-wise comparison
  EXPECT_EQ(joined.audio.frames(), frames);
  for (const std::uint64_t cut : joined.outcome.cuts) {
    const auto at = static_cast<std::size_t>(cut * joined.outcome.frame_samples);
    const std::size_t from = at - rate / 10 - 1105, to = at + rate / 10;
    EXPECT_NEAR(snr(source, joined.audio, from, to), snr(source, serial.audio, from, to), 0.1)
        << "cut " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, SegmentedFallback,
    ::testing::Values(FallbackCase{"one_seam", plain_layout(2, 44100, 16), std::uint64_t{1} << 1},
                      FallbackCase{"the_last_seam", plain_layout(2, 44100, 16), 0},
                      FallbackCase{"every_seam", plain_layout(2, 44100, 16), ~std::uint64_t{0}},
                      FallbackCase{"every_seam_mono_22k", plain_layout(1, 22050, 16), ~std::uint64_t{0}},
                      FallbackCase{"every_seam_96k", plain_layout(2, 96000, 16), ~std::uint64_t{0}}),
    [](const auto& info) { return info.param.name; });

// A stream whose frames are described frame by frame, for the splice on its own: MPEG-1 Layer III,
// 44.1 kHz stereo, each frame's main data `main` bytes starting `begin` bytes before its payload,
// filled with its own number, the bytes between main data zero.
struct FrameSpec {
  int kbps;
  std::size_t begin;
  std::size_t main;
};

std::vector<std::uint8_t> make_stream(const std::vector<FrameSpec>& specs, std::uint8_t id) {
  static constexpr int kRates[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  std::vector<std::uint8_t> payload_stream, out;
  std::vector<std::size_t> sizes;
  std::size_t payload = 0;
  for (const FrameSpec& s : specs) {
    const std::size_t size = static_cast<std::size_t>(144000 * s.kbps / 44100);
    const std::size_t start = payload - s.begin;
    payload += size - 36;
    payload_stream.resize(payload, 0);
    std::fill(payload_stream.begin() + static_cast<std::ptrdiff_t>(start),
              payload_stream.begin() + static_cast<std::ptrdiff_t>(start + s.main),
              static_cast<std::uint8_t>(id + sizes.size()));
    sizes.push_back(size);
  }
  payload = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FrameSpec& s = specs[i];
    const int index = static_cast<int>(std::find(std::begin(kRates), std::end(kRates), s.kbps) - kRates);
    std::uint8_t header[36] = {0xFF, 0xFB, static_cast<std::uint8_t>(index << 4), 0x40};
    std::uint8_t* side = header + 4;
    side[0] = static_cast<std::uint8_t>(s.begin >> 1);
    side[1] = static_cast<std::uint8_t>((s.begin & 1) << 7);
    // The main data's bits shared out over the four part2_3_length fields (12 bits each, the first
    // after main_data_begin, the private bits and scfsi, then one every 59 bits).
    std::size_t bits = s.main * 8;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t here = std::min<std::size_t>(bits, 4095);
      bits -= here;
      for (std::size_t b = 0; b < 12; ++b) {
        const std::size_t pos = 9 + 3 + 8 + 59 * k + b;
        if ((here >> (11 - b)) & 1) side[pos / 8] |= static_cast<std::uint8_t>(0x80 >> (pos % 8));
      }
    }
    out.insert(out.end(), header, header + 36);
    out.insert(out.end(), payload_stream.begin() + static_cast<std::ptrdiff_t>(payload),
               payload_stream.begin() + static_cast<std::ptrdiff_t>(payload + sizes[i] - 36));
    payload += sizes[i] - 36;
  }
  return out;
}

struct Collect final : mp3::FrameSink {
  std::vector<std::uint8_t> bytes;
  Error write(std::span<const std::uint8_t> frame, int) override {
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return success();
  }
};

struct SpliceCase {
  std::string name;
  std::vector<FrameSpec> earlier, later;  // the later stream starts two frames before the cut
  bool joins;
  int grown_before, grown_after;
};

void PrintTo(const SpliceCase& c, std::ostream* os) {
  *os << c.name;
}

class Splice : public ::testing::TestWithParam<SpliceCase> {};

// The cut at frame 4: the earlier stream keeps frames 0-3, the later one's frames from its third
// on follow. Every frame's main data comes out byte for byte where its side information says, the
// reservoir bytes fill the free end exactly or the frames next to the cut grow.
TEST_P(Splice, MovesTheReservoirIntoTheFreeSpaceOrGrowsAFrame) {
  const SpliceCase& c = GetParam();
  const std::vector<std::uint8_t> a_bytes = make_stream(c.earlier, 1), b_bytes = make_stream(c.later, 101);
  mp3::Stream a, b;
  ASSERT_TRUE(mp3::parse(a_bytes, a));
  ASSERT_TRUE(mp3::parse(b_bytes, b));
  mp3::Splicer splicer;
  splicer.start(a, 0);
  Collect out;
  mp3::Splicer::Cut cut;
  ASSERT_FALSE(splicer.join(b, 2, 4, 1, out, cut));
  ASSERT_EQ(cut.done, c.joins);
  if (!c.joins) {
    EXPECT_TRUE(out.bytes.empty());
    return;
  }
  EXPECT_EQ(cut.grown_before, c.grown_before);
  EXPECT_EQ(cut.grown_after, c.grown_after);
  ASSERT_FALSE(splicer.finish(out));
  mp3::Stream joined;
  ASSERT_TRUE(mp3::parse(out.bytes, joined));
  ASSERT_EQ(joined.frames.size(), 4 + c.later.size() - 2);
  for (std::size_t i = 0; i < joined.frames.size(); ++i) {
    const mp3::Frame& f = joined.frames[i];
    const std::size_t want = i < 4 ? c.earlier[i].main : c.later[i - 2].main;
    const auto id = static_cast<std::uint8_t>(i < 4 ? 1 + i : 101 + i - 2);
    ASSERT_EQ(f.main_bits, want * 8) << "frame " << i;
    std::vector<std::uint8_t> main(want);
    mp3::copy_payload(joined.bytes, joined.frames, f.main_start(), f.main_end(), main.data());
    EXPECT_EQ(std::count(main.begin(), main.end(), id), static_cast<std::ptrdiff_t>(want)) << "frame " << i;
    EXPECT_LE(f.main_begin, mp3::max_main_begin(true, f.size)) << "frame " << i;
  }
}

// Payloads of 277 bytes at 96 kbit/s, 1008 at 320; the earlier stream's frame 3 ends its main
// data 100 bytes before its payload's end, unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
    All, Splice,
    ::testing::Values(
        // The next frame's main data begins 100 bytes into the reservoir: no growth.
        SpliceCase{"reservoir_equal_to_the_free_space",
                   {{96, 0, 200}, {96, 0, 277}, {96, 0, 277}, {96, 0, 177}},
                   {{96, 0, 200}, {96, 0, 177}, {96, 100, 250}, {96, 0, 200}},
                   true,
                   0,
                   0},
        // One byte over: the frame before the cut grows to the next bit rate.
        SpliceCase{"reservoir_one_byte_over_the_free_space",
                   {{96, 0, 200}, {96, 0, 277}, {96, 0, 277}, {96, 0, 177}},
                   {{96, 0, 200}, {96, 0, 176}, {96, 101, 250}, {96, 0, 200}},
                   true,
                   112,
                   0},
        // A free end over two frames' payloads: frame 3's main data lies mostly before its own.
        SpliceCase{"free_space_over_several_frames",
                   {{96, 0, 200}, {96, 0, 100}, {96, 0, 10}, {96, 30, 10}},
                   {{96, 0, 10}, {96, 0, 10}, {96, 267, 500}, {96, 0, 200}},
                   true,
                   0,
                   0},
        // The frame before the cut is full at the top rate: the frame after it grows, its main
        // data starting later.
        SpliceCase{"frame_before_the_cut_full_at_the_top_rate",
                   {{96, 0, 200}, {96, 0, 277}, {96, 0, 277}, {320, 0, 1008}},
                   {{96, 0, 200}, {96, 0, 177}, {96, 100, 250}, {96, 0, 200}},
                   true,
                   0,
                   128},
        // Both full at the top rate: no seam at that cut.
        SpliceCase{"both_frames_full_at_the_top_rate",
                   {{96, 0, 200}, {96, 0, 277}, {96, 0, 277}, {320, 0, 1008}},
                   {{96, 0, 200}, {96, 0, 177}, {320, 100, 1108}, {96, 0, 200}},
                   false,
                   0,
                   0},
        // A frame after the cut that draws on no reservoir (an encoder's that emptied it there)
        // follows even a full frame, with nothing grown.
        SpliceCase{"frame_after_the_cut_without_reservoir",
                   {{96, 0, 200}, {96, 0, 277}, {96, 0, 277}, {320, 0, 1008}},
                   {{96, 0, 200}, {96, 0, 177}, {320, 0, 1008}, {96, 0, 200}},
                   true,
                   0,
                   0}),
    [](const auto& info) { return info.param.name; });

// Rebuilding the serial encoder's own tag from its frames gives its bytes back: the frame count,
// stream size, seek table and both CRCs are computed as the encoder computes them.
TEST(TagTotals, RebuildTheEncodersOwnTag) {
  TempDir dir("conv-par-tag");
  write_file(dir.file("in.wav"),
             make_wav(plain_layout(2, 44100, 16), make_signal(Signal::speech, 44100 * 20, 44100, 2, 7)));
  const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
  EXPECT_TRUE(valid_stream(serial.bytes));
}

// The same bytes on 1, 2 and 3 CPUs and on all the process may use: threads only schedule the
// segments, which follow from the input alone.
TEST(SegmentedBytes, AreTheSameOnEveryCpuCount) {
  TempDir dir("conv-par-cpus");
  write_file(dir.file("in.wav"),
             make_wav(plain_layout(2, 44100, 16), make_signal(Signal::music, 44100 * 25, 44100, 2, 3)));
  std::vector<std::vector<std::uint8_t>> results;
  for (const unsigned cpus : {1u, 2u, 3u, 0u})
    results.push_back(convert_on_cpus(cpus, dir.file("in.wav"), dir.file("out.mp3"), small_segments()).bytes);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i] == results[0]) << "run " << i;
}

// A source that cannot be read ahead (a FIFO) is encoded serially, as lame would.
TEST(SegmentedSource, APipeIsEncodedSerially) {
  TempDir dir("conv-par-fifo");
  write_file(dir.file("in.wav"),
             make_wav(plain_layout(2, 44100, 16), make_signal(Signal::speech, 44100 * 20, 44100, 2, 7)));
  const Converted serial = convert(dir.file("in.wav"), dir.file("serial.mp3"), serial_only());
  const std::string fifo = dir.file("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const std::vector<std::uint8_t> wav = read_file(dir.file("in.wav"));
    std::FILE* f = std::fopen(fifo.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
  });
  const Converted piped = convert(fifo, dir.file("piped.mp3"), small_segments());
  writer.join();
  EXPECT_EQ(piped.outcome.segments, 0u);
  EXPECT_STREQ(piped.outcome.reason, "the source cannot be read ahead");
  EXPECT_EQ(piped.bytes, serial.bytes);
}

// Through the module with its own limits: a 50 s recording keeps lame's bytes; a 65 s one is
// segmented whatever the CPUs, a valid stream of the source's length.
TEST(SegmentedModule, ShortFilesKeepLamesBytesLongOnesAreSegmented) {
  TempDir dir("conv-par-module");
  for (const int seconds : {50, 65}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    const std::string wav = dir.file("in" + std::to_string(seconds) + ".wav");
    write_file(wav, make_wav(plain_layout(2, 44100, 16),
                             make_signal(Signal::speech, 44100u * seconds, 44100, 2, 3)));
    const std::string ours = dir.file("ours.mp3"), lames = dir.file("lame.mp3");
    ASSERT_EQ(shared_module().wavtomp3(wav, ours), 0);
    const ProcessResult r =
        run_process({LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", wav, lames});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (seconds == 50) {
      EXPECT_EQ(read_file(ours), read_file(lames));
    } else {
      EXPECT_NE(read_file(ours), read_file(lames)) << "not segmented";
      EXPECT_TRUE(valid_stream(read_file(ours)));
      EXPECT_EQ(decode_mp3(ours).frames(), 44100u * seconds);
    }
  }
}

// Random signals (every kind in stretches at random levels, mono and stereo) cut into segments of
// random size: every stream joined is valid and decodes to the source's length.
TEST(SegmentedRandom, EveryJoinIsAValidStreamOfTheSourcesLength) {
  std::mt19937 rng(2026);
  TempDir dir("conv-par-random");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int channels = 1 + static_cast<int>(rng() % 2);
    const std::uint32_t rate = channels == 1 ? 22050 : 44100;
    std::vector<double> samples;
    while (samples.size() < static_cast<std::size_t>(rate) * 24 * static_cast<std::size_t>(channels)) {
      const auto kind = static_cast<Signal>(rng() % 5);
      const std::size_t frames = rate / 2 + rng() % (rate * 5);
      const double level = 0.1 + 0.9 * static_cast<double>(rng() % 1000) / 1000.0;
      for (double v : make_signal(kind, frames, rate, channels, static_cast<std::uint32_t>(rng()))) {
        samples.push_back(v * level);
      }
    }
    const std::string wav = dir.file("in.wav");
    write_file(wav, make_wav(plain_layout(channels, rate, 16), samples));
    const Converted joined = convert(wav, dir.file("joined.mp3"), small_segments(40 + rng() % 200));
    EXPECT_GE(joined.outcome.segments, 2u) << joined.outcome.reason;
    EXPECT_TRUE(valid_stream(joined.bytes));
    EXPECT_EQ(joined.audio.frames() * static_cast<std::size_t>(channels), samples.size());
  }
}

// The call on a thread of 64 KiB of stack, short (serial), long (segmented) and long with every
// seam encoded again on the calling thread: the bytes it makes on the main thread.
TEST(ConversionStack, SixtyFourKibServe) {
  TempDir dir("conv-par-stack");
  write_file(dir.file("in.wav"),
             make_wav(plain_layout(2, 44100, 16), make_signal(Signal::music, 44100 * 20, 44100, 2, 9)));
  SegmentLimits uncut = small_segments();
  uncut.uncut_seams = ~std::uint64_t{0};
  for (const SegmentLimits& limits : {serial_only(), small_segments(), uncut}) {
    const Converted main_thread = convert(dir.file("in.wav"), dir.file("main.mp3"), limits);
    struct Call {
      std::string in, out;
      SegmentLimits limits;
      SegmentOutcome outcome;
      Error error;
    } call{dir.file("in.wav"), dir.file("small.mp3"), limits, {}, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Sanitizers' instrumentation widens every frame: they get room in proportion.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t kStack = 64 * 1024 * 4;
#else
    constexpr std::size_t kStack = 64 * 1024;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attr, kStack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* c = static_cast<Call*>(arg);
                    c->error = converter::wav_to_mp3(c->in.c_str(), c->out.c_str(), c->limits, c->outcome);
                    return nullptr;
                  },
                  &call),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_FALSE(call.error) << call.error.why();
    EXPECT_EQ(call.outcome.segments, main_thread.outcome.segments);
    EXPECT_TRUE(read_file(dir.file("small.mp3")) == main_thread.bytes);
  }
}

}  // namespace
}  // namespace audiocmd::test
