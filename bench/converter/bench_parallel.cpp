// SPDX-License-Identifier: MIT
// Benchmark of the segmented WAVTOMP3. Prints figures only.
//
//   bench_parallel quality [--seconds S] [--only NAME] [--uncut MASK]   each kind of input (S s,
//       default 180) encoded serially and in segments: seams no cut made (merged: two segments
//       encoded again as one; drained: one encoded again with its reservoir emptied; MASK makes
//       seam i one where bit i - 1 is set), frames grown, mpg123's complaints, decoded length against the
//       source, SNR against the source over the whole file and over 100 ms either side of every seam
//       (segmented minus serial), size against serial's
//   bench_parallel speed [--rounds R] [--only NAME]   wall and CPU time (user + system) against
//       `lame -V 4 --noreplaygain` on the same CPUs (taskset, the first N the bench may use), the
//       two in turn in each round, the first of them alternating; medians of the paired ratios
//   bench_parallel memory [--gib G]   peak resident memory of one conversion of a G GiB input
//       (default 4), against lame's
//
// Real recorded music comes from the drascula-music package (the game's CD soundtrack, Ogg Vorbis),
// decoded with ffmpeg; without it that input is skipped.
#include <dirent.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "converter/wav_to_mp3.h"
#include "tests/support/files.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

// Compares a conversion that cuts its input into segments with a serial one and with lame, by
// quality, speed or peak memory. The first argument picks the mode; each mode takes its inputs
// from the same table, writes them as WAV files in a temporary directory and prints its figures.
// Quality calls the converter directly in this process, since it needs the seam positions the call
// hands back. Speed and memory start this same executable again with --convert, so that the cost
// of one conversion is measured apart from the work of making its input.
extern char** environ;

namespace {

using audiocmd::test::Signal;
using audiocmd::test::WavLayout;

constexpr const char* kRealMusic = "/usr/share/scummvm/drascula/audio";

// The figures stay zero and ok stays false when the child could not be started or waited for, so
// callers check ok before they use the times.
struct Run {
  double wall = 0, cpu = 0;
  long max_rss_kib = 0;
  bool ok = false;
};

// Runs argv to its end; wall time from spawn to reaping, CPU time and peak memory of the child.
Run run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the child's start.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Whole seconds and microseconds are added up separately and then joined: 1 s + 700000 us of
  // user time and 0 s + 600000 us of system time give 1 + 1.3 = 2.3 s.
  r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The first `n` CPUs this process may use, as a taskset list.
std::string cpu_list(unsigned n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int c = 0; c < CPU_SETSIZE && n > 0; ++c) {
    // With CPUs 2, 3 and 5 usable and n = 2 the list becomes "2,3". If fewer than n are usable,
    // the list is just shorter.
    if (!CPU_ISSET(c, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(c);
    --n;
  }
  return list;
}

// Sorts its own copy, so the caller's vector keeps its round order. An even count gives the mean
// of the middle two: {1, 2, 4, 10} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `seconds` of the drascula soundtrack, its tracks in order (and again, if it is shorter), as
// interleaved samples in [-1, 1] at 44.1 kHz stereo; empty without the package.
std::vector<double> real_music(double seconds) {
  std::vector<std::string> tracks;
  // A directory that cannot be opened leaves tracks empty; the decode loop is then not entered and
  // the empty result tells quality() to skip this input.
  if (DIR* d = opendir(kRealMusic)) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ogg") == 0) tracks.push_back(name);
    }
    closedir(d);
  }
  // track1, track2, ... track31
  std::sort(tracks.begin(), tracks.end(), [](const std::string& a, const std::string& b) {
    // Compares the number after the first five characters, so track10 comes after track2, which a
    // plain string sort would reverse. The filter above lets through names of five characters or
    // more, so the offset stays within the string or on its terminator.
    return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
  });
  std::vector<double> out;
  // The cast drops a fraction of a frame before the doubling, so the count is even and the result
  // ends on a whole stereo frame.
  const auto want = static_cast<std::size_t>(seconds * 44100) * 2;
  for (std::size_t i = 0; !tracks.empty() && out.size() < want; i = (i + 1) % tracks.size()) {
    const audiocmd::test::ProcessResult r =
        audiocmd::test::run_process({"ffmpeg", "-v", "error", "-i", std::string(kRealMusic) + "/" + tracks[i],
                                     "-f", "s16le", "-ar", "44100", "-ac", "2", "-"});
    // Output that is empty must end the loop here: going on would circle through the tracks
    // without bringing out any closer to want.
    if (r.exit_code != 0 || r.out.empty()) return {};
    for (std::size_t at = 0; at + 1 < r.out.size() && out.size() < want; at += 2) {
      // Joins two little-endian bytes. The casts to unsigned char keep a byte of 0x80 or more from
      // being sign-extended over the other one. Bytes 00 80 become -32768, hence -1.0.
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(r.out[at]) |
                                               static_cast<unsigned char>(r.out[at + 1]) << 8);
      out.push_back(v / 32768.0);
    }
  }
  return out;
}

// One row of the input table. make returns interleaved samples that must fit the rate and channels
// of layout; an empty result means the input is not available.
struct Input {
  std::string name;
  WavLayout layout;
  std::function<std::vector<double>(double seconds, std::uint32_t rate, int channels)> make;
};

// Binds a signal kind into the shape Input::make needs and turns seconds into whole frames,
// rounding down: 0.5 s at 22050 Hz is 11025 frames.
std::function<std::vector<double>(double, std::uint32_t, int)> signal(Signal kind) {
  return [kind](double seconds, std::uint32_t rate, int channels) {
    return audiocmd::test::make_signal(kind, static_cast<std::size_t>(seconds * rate), rate, channels, 1);
  };
}

// The names serve as keys: --only compares them exactly, and speed() and memory() look their
// inputs up by name and use the result directly, so a name they mention must stay in this list.
// The real music entry ignores the rate and channels passed to it, so its layout has to remain
// 44.1 kHz stereo.
std::vector<Input> inputs() {
  using audiocmd::test::plain_layout;
  using audiocmd::test::SampleEncoding;
  return {
      {"speech", plain_layout(2, 44100, 16), signal(Signal::speech)},
      {"noisy speech", plain_layout(2, 44100, 16), signal(Signal::noisy_speech)},
      {"dense music", plain_layout(2, 44100, 16), signal(Signal::music)},
      {"real music", plain_layout(2, 44100, 16), [](double s, std::uint32_t, int) { return real_music(s); }},
      {"noise", plain_layout(2, 44100, 16), signal(Signal::noise)},
      {"speech 8k mono", plain_layout(1, 8000, 16), signal(Signal::speech)},
      {"music 22.05k", plain_layout(2, 22050, 16), signal(Signal::music)},
      {"music float", plain_layout(2, 44100, 32, SampleEncoding::ieee_float), signal(Signal::music)},
      {"noisy sp. 24-bit", plain_layout(2, 48000, 24), signal(Signal::noisy_speech)},
  };
}

audiocmd::converter::SegmentLimits serial_limits() {
  audiocmd::converter::SegmentLimits l;
  // UINT32_MAX seconds is about 136 years, a minimum that no input made here reaches.
  l.min_seconds = UINT32_MAX;
  return l;
}

// Errors and warnings mpg123 prints while decoding `path`.
int mpg123_complaints(const std::string& path) {
  const audiocmd::test::ProcessResult r = audiocmd::test::run_process({"mpg123", "-t", path});
  // A failing exit code counts as one complaint, even if no line of the output names an error.
  int n = r.exit_code != 0;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    // Taking the character as unsigned char matters: std::tolower is undefined for negative values
    // other than EOF, which bytes above 127 would be where char is signed.
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    n += line.find("error") != std::string::npos || line.find("warning") != std::string::npos;
  }
  return n;
}

// Sums of squares over a range of samples. As db() divides one sum by the other, the number of
// samples cancels out: signal 100 and noise 1 give 20 dB. The lower bound on noise avoids a
// division by zero when the decoded samples match exactly.
struct Snr {
  double signal = 0, noise = 0;
  double db() const { return 10 * std::log10(signal / std::max(noise, 1e-30)); }
};

// The range [from, to) is in frames, and it is cut short where either side runs out of samples.
// One index walks both arrays, so the result only means something if the two have the same rate
// and channel count.
Snr snr(const std::vector<double>& source, const audiocmd::test::DecodedAudio& d, std::size_t from,
        std::size_t to) {
  Snr s;
  const auto ch = static_cast<std::size_t>(d.channels);
  for (std::size_t i = from * ch; i < to * ch && i < d.samples.size() && i < source.size(); ++i) {
    s.signal += source[i] * source[i];
    s.noise += (source[i] - d.samples[i]) * (source[i] - d.samples[i]);
  }
  return s;
}

// Encodes each input twice from one WAV file, serially and in segments, decodes both and measures
// each against the source. Taking the difference of the two SNRs removes the loss that MP3 coding
// causes anyway and leaves what the segmenting changed; a negative figure means the segmented file
// is worse. The first failed conversion ends the mode with status 1.
int quality(double seconds, const std::string& only, std::uint64_t uncut) {
  audiocmd::test::TempDir dir("bench-quality");
  audiocmd::converter::SegmentLimits limits;
  limits.uncut_seams = uncut;
  std::printf("segmented WAVTOMP3 against the serial encode, %.0f s of each input\n", seconds);
  std::printf("%-17s %4s %5s %5s %5s %6s %6s %9s %9s %9s %12s %10s\n", "input", "segs", "merge", "drain",
              "grown", "mpg123", "length", "SNR ser.", "SNR segm.", "whole d", "worst seam d", "size");
  for (const Input& in : inputs()) {
    if (!only.empty() && only != in.name) continue;
    const std::vector<double> source = in.make(seconds, in.layout.rate, in.layout.channels);
    if (source.empty()) {
      std::printf("%-17s skipped: no %s (package drascula-music)\n", in.name.c_str(), kRealMusic);
      continue;
    }
    const std::string wav = dir.file("in.wav"), serial = dir.file("serial.mp3"),
                      joined = dir.file("joined.mp3");
    audiocmd::test::write_file(wav, audiocmd::test::make_wav(in.layout, source));
    audiocmd::converter::SegmentOutcome serial_outcome, outcome;
    if (audiocmd::converter::wav_to_mp3(wav.c_str(), serial.c_str(), serial_limits(), serial_outcome) ||
        audiocmd::converter::wav_to_mp3(wav.c_str(), joined.c_str(), limits, outcome)) {
      std::printf("%-17s a conversion failed\n", in.name.c_str());
      return 1;
    }
    const audiocmd::test::DecodedAudio a = audiocmd::test::decode_mp3(serial),
                                       b = audiocmd::test::decode_mp3(joined);
    const std::size_t frames = source.size() / static_cast<std::size_t>(in.layout.channels);
    // The MP3 may have another sample rate than the input. Samples then no longer line up with the
    // source, so the length is compared with the serial decode instead and the SNR columns show
    // dashes.
    const bool same_rate = b.rate == static_cast<long>(in.layout.rate);
    const double whole = snr(source, b, 0, frames).db() - snr(source, a, 0, frames).db();
    double worst = 0;
    for (const std::uint64_t cut : outcome.cuts) {
      // A cut is counted in MP3 frames. For cut 100 with 1152 samples a frame at 44.1 kHz, at is
      // 115200 and w is 4410, so the window runs from 109685 to 119610.
      const std::size_t delay = 1105, at = cut * outcome.frame_samples,
                        w = static_cast<std::size_t>(b.rate / 10);
      // The test comes before the subtraction because these are unsigned: a seam near the start
      // would otherwise wrap round to a huge index.
      const std::size_t from = at > w + delay ? at - w - delay : 0, to = std::min(frames, at + w);
      const double d = snr(source, b, from, to).db() - snr(source, a, from, to).db();
      // Compares magnitudes but keeps the sign, so -0.02 replaces +0.01 and still shows as a loss.
      // With no cuts, worst stays 0.
      if (std::fabs(d) > std::fabs(worst)) worst = d;
    }
    const double size = static_cast<double>(audiocmd::test::read_file(joined).size()) /
                        static_cast<double>(audiocmd::test::read_file(serial).size());
    char length[16];
    std::snprintf(length, sizeof length, "%s",
                  !same_rate             ? (b.frames() == a.frames() ? "=ser" : "DIFF")
                  : b.frames() == frames ? "=src"
                                         : "DIFF");
    if (same_rate) {
      std::printf("%-17s %4u %5u %5u %5u %6d %6s %9.3f %9.3f %+9.5f %+12.5f %10.6f\n", in.name.c_str(),
                  outcome.segments, outcome.merged, outcome.drained, outcome.grown, mpg123_complaints(joined),
                  length, snr(source, a, 0, frames).db(), snr(source, b, 0, frames).db(), whole, worst, size);
    } else {  // resampled: no sample-wise comparison with the source
      std::printf("%-17s %4u %5u %5u %5u %6d %6s %9s %9s %9s %12s %10.6f\n", in.name.c_str(),
                  outcome.segments, outcome.merged, outcome.drained, outcome.grown, mpg123_complaints(joined),
                  length, "-", "-", "-", "-", size);
    }
    std::fflush(stdout);
  }
  return 0;
}

// The child that converts as the module does (its default limits), or serially; with "memory", it
// prints its peak resident memory (VmHWM: of this program alone, not of the bench that spawned it).
int convert(const char* in, const char* out, const char* mode) {
  // Every mode other than "serial" gets the default limits, so "default" and "memory" convert
  // alike.
  audiocmd::converter::SegmentLimits limits =
      std::strcmp(mode, "serial") == 0 ? serial_limits() : audiocmd::converter::SegmentLimits{};
  audiocmd::converter::SegmentOutcome outcome;
  const audiocmd::Error e = audiocmd::converter::wav_to_mp3(in, out, limits, outcome);
  if (e) std::fprintf(stderr, "WAVTOMP3 failed: %s (%d)\n", e.why(), e.code);
  if (std::strcmp(mode, "memory") == 0) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0)
        std::printf("%s, %u segments (%u seams merged, %u drained)\n", line.c_str(), outcome.segments,
                    outcome.merged, outcome.drained);
  }
  return e ? 1 : 0;
}

// A WAV file of `minutes` of the input: at most ten minutes made, repeated to length.
void write_input(const std::string& path, const Input& in, double minutes) {
  const double piece = std::min(minutes, 10.0);
  const std::vector<std::uint8_t> wav =
      audiocmd::test::make_wav(in.layout, in.make(piece * 60, in.layout.rate, in.layout.channels));
  // The first 44 bytes are taken as the header, with the two size fields patched below at offsets
  // 4 and 40. An input whose layout gives a longer header would not fit this.
  const std::size_t header = 44, data = wav.size() - header;
  // Only whole pieces are written: 20 minutes is two pieces of 10, 2 minutes is one of 2, and 25
  // minutes comes out as 20. The small addend keeps a quotient that lands just under a whole
  // number from losing a piece.
  const auto repeats = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(minutes / piece + 1e-9));
  std::vector<std::uint8_t> head(wav.begin(), wav.begin() + header);
  const std::uint64_t total = data * repeats;
  const auto put32 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
      head[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // The size fields hold 32 bits. Past that they are set to the largest value rather than wrapping
  // to a small one.
  put32(4, std::min<std::uint64_t>(total + header - 8, 0xFFFFFFFFu));
  put32(40, std::min<std::uint64_t>(total, 0xFFFFFFFFu));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(header));
  // Writing the same piece again and again keeps a single piece in memory, however long the file
  // gets.
  for (std::uint64_t r = 0; r < repeats; ++r)
    out.write(reinterpret_cast<const char*>(wav.data() + header), static_cast<std::streamsize>(data));
}

// The pointer leads into all, so it is valid only while that vector lives unchanged.
const Input* find_input(const std::vector<Input>& all, const std::string& name) {
  for (const Input& i : all)
    if (i.name == name) return &i;
  return nullptr;
}

int speed(int rounds, const std::string& only) {
  struct Case {
    const char* input;
    double minutes;
    unsigned cpus;
  };
  // Cases with the same input and length stand next to each other, so that one WAV file serves
  // both; the ten cases need five files.
  const Case cases[] = {{"dense music", 20, 4},  {"dense music", 20, 8}, {"noisy speech", 20, 4},
                        {"noisy speech", 20, 8}, {"real music", 20, 4},  {"real music", 20, 8},
                        {"dense music", 2, 1},   {"dense music", 2, 8},  {"real music", 2, 1},
                        {"real music", 2, 8}};
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed array and the byte held back provide it.
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
  audiocmd::test::TempDir dir("bench-speed");
  const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
  const std::vector<Input> all = inputs();
  std::printf("WAVTOMP3 against lame -V 4 --noreplaygain on the same CPUs, %d rounds, medians of the pairs\n",
              rounds);
  std::printf("%-13s %5s %5s %8s %8s %8s %8s %9s %9s\n", "input", "min", "CPUs", "lame s", "ours s", "wall x",
              "lame CPU", "ours CPU", "CPU ratio");
  std::string made;
  for (const Case& c : cases) {
    if (!only.empty() && only != c.input) continue;
    const Input& in = *find_input(all, c.input);
    const std::string key = std::string(c.input) + std::to_string(c.minutes);
    if (key != made) {
      write_input(wav, in, c.minutes);
      made = key;
    }
    const std::string list = cpu_list(c.cpus);
    std::vector<double> lame_wall, ours_wall, lame_cpu, ours_cpu, wall_x, cpu_r;
    for (int r = 0; r < rounds; ++r) {
      Run a, b;
      const auto lame = [&] {
        a = run({"taskset", "-c", list, LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", wav, mp3});
      };
      const auto ours = [&] { b = run({"taskset", "-c", list, exe, "--convert", wav, mp3, "default"}); };
      // Swapping the order each round keeps an advantage of going first or second, such as a warm
      // file cache, from always falling to the same program.
      if (r % 2 == 0)
        lame(), ours();
      else
        ours(), lame();
      if (!a.ok || !b.ok) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
      }
      lame_wall.push_back(a.wall), ours_wall.push_back(b.wall), lame_cpu.push_back(a.cpu),
          ours_cpu.push_back(b.cpu);
      // The two ratios point in opposite ways. wall_x is lame over ours, so 60 s against 20 s
      // gives 3, and higher is better for ours; cpu_r is ours over lame, so above 1 means ours
      // spent more CPU time.
      wall_x.push_back(a.wall / b.wall), cpu_r.push_back(b.cpu / a.cpu);
    }
    std::printf("%-13s %5.0f %5u %8.2f %8.2f %8.2f %8.2f %9.2f %9.3f\n", c.input, c.minutes, c.cpus,
                median(lame_wall), median(ours_wall), median(wall_x), median(lame_cpu), median(ours_cpu),
                median(cpu_r));
    std::fflush(stdout);
  }
  return 0;
}

int memory(double gib) {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 1;
  audiocmd::test::TempDir dir("bench-memory");
  const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3");
  const std::vector<Input> all = inputs();
  // Bytes divided by 44100 frames of 4 bytes over 60 seconds. 4 GiB gives about 405.8 minutes,
  // which write_input() turns into 40 pieces, or 3.94 GiB; that is why the line below prints the
  // real file size.
  const double minutes = gib * 1024 * 1024 * 1024 / (44100.0 * 4 * 60);
  write_input(wav, *find_input(all, "dense music"), minutes);
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::printf("%.2f GiB input (dense music, 44.1 kHz stereo, in 10-minute pieces), %d CPUs\n",
              static_cast<double>(std::filesystem::file_size(wav)) / (1024.0 * 1024 * 1024), CPU_COUNT(&set));
  // The child prints to the same stdout, so the heading has to leave this process's buffer first
  // to appear above the child's line.
  std::fflush(stdout);
  const Run ours = run({exe, "--convert", wav, mp3, "memory"});
  std::printf("WAVTOMP3: %.1f s wall, %.1f s CPU, MP3 %.1f MB%s\n", ours.wall, ours.cpu,
              static_cast<double>(std::filesystem::file_size(mp3)) / 1e6, ours.ok ? "" : " (failed)");
  return ours.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to be tested before the modes: speed() and memory() start this program with it.
  if (argc == 5 && std::strcmp(argv[1], "--convert") == 0) return convert(argv[2], argv[3], argv[4]);
  const std::string what = argc > 1 ? argv[1] : "";
  double seconds = 180, gib = 4;
  std::uint64_t uncut = 0;
  int rounds = 3;
  std::string only;
  // Options come in pairs after the mode. An unknown name is passed over with its value, a last
  // option without a value is ignored, and a repeated one takes its last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
    if (a == "--gib") gib = std::atof(argv[i + 1]);
    // Base 0 accepts hexadecimal as well: 0x5 sets bits 0 and 2, which stand for seams 1 and 3.
    if (a == "--uncut") uncut = std::strtoull(argv[i + 1], nullptr, 0);
  }
  if (what == "quality") return quality(seconds, only, uncut);
  if (what == "speed") return speed(rounds, only);
  if (what == "memory") return memory(gib);
  std::fprintf(stderr, "usage: %s quality|speed|memory [options]\n", argv[0]);
  return 2;
}
