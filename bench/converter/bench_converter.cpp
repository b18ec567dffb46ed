// SPDX-License-Identifier: MIT
// Benchmark of WAVTOMP3 in CPU time, on music-like input (sawtooth and square chords, pink noise,
// slow level and pitch changes) in four formats. Each round runs, one after another and each in
// its own process:
//   ours          WAVTOMP3 through the module (the encoder build picked for this CPU), whole process
//   ours-generic  the same with AUDIOCMD_LAME_VARIANT=generic (the build for any x86-64 CPU)
//   lame          the distribution's `lame -V 4 --noreplaygain --quiet`
//   ffmpeg        ffmpeg's libmp3lame encoder at the same setting (-q:a 4)
//   floor         the converter's encoder calls on samples already in memory, output kept in
//                 memory, with the module's own encoder library, against the WAVTOMP3 call alone:
//                 both in one process with the module loaded, in turn, each its thread's CPU time
// Each ratio is taken from one pair, ours and the other run back to back, so that load from other
// work on the machine falls on both sides alike; the median over the pairs is printed. Outputs are compared
// byte for byte. Peak RSS of ours is printed for a short and a ten times longer input. Asserts nothing.
//
//   bench_converter [--seconds S] [--rounds N]        default: --seconds 30 --rounds 7
//   run it on one or two CPUs of its own: taskset -c 3 bench_converter
//
// Internal modes, each run in a fresh process:
//   bench_converter --convert SOURCE DESTINATION REPORT  one WAVTOMP3 call, its CPU time to REPORT
//   bench_converter --measure REPORT PROGRAM ARGS...     runs PROGRAM, writes its CPU time and peak RSS
//   bench_converter --pairs WAV MP3 FLOOR_MP3 N REPORT   N pairs of the call and the floor's encode
//   bench_converter --floor WAV MP3 REPORT               the in-memory encode alone (instructions.sh)
//   bench_converter --write-wav FORMAT SECONDS WAV       the input of format 0-3 (for instructions.sh)
#include <lame/lame.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "converter/riff.h"
#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/signals.h"
#include "tests/support/wav_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using audiocmd::test::plain_layout;
using audiocmd::test::SampleEncoding;
using audiocmd::test::WavLayout;

struct Format {
  const char* name;
  WavLayout layout;
};

const Format kFormats[] = {
    {"16-bit stereo 44.1 kHz", plain_layout(2, 44100, 16, SampleEncoding::pcm)},
    {"16-bit mono 22.05 kHz", plain_layout(1, 22050, 16, SampleEncoding::pcm)},
    {"24-bit stereo 48 kHz", plain_layout(2, 48000, 24, SampleEncoding::pcm)},
    {"float stereo 44.1 kHz", plain_layout(2, 44100, 32, SampleEncoding::ieee_float)},
};

struct Run {
  double cpu_seconds = 0;  // user + system time of the process
  long peak_rss_kb = 0;
  bool ok = false;
};

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs args to its end with `env` added to this process's environment.
Run spawn_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  Run r;
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  r.peak_rss_kb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Linux carries a process's peak RSS across exec, so a child started from this (large) process
// would report this process's peak. Every measured program is started by a fresh, small copy of
// this program (--measure), which reports the figures through a file.
Run run_measured(const std::string& self, const fs::path& report, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> wrapped = {self, "--measure", report.string()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  Run r;
  if (!spawn_and_wait(wrapped, env).ok) return r;
  std::ifstream in(report);
  in >> r.cpu_seconds >> r.peak_rss_kb >> r.ok;
  return r;
}

int measure(const char* report, char** args) {
  std::vector<std::string> argv;
  for (char** a = args; *a != nullptr; ++a) argv.emplace_back(*a);
  const Run r = spawn_and_wait(argv);
  std::ofstream out(report);
  out << r.cpu_seconds << ' ' << r.peak_rss_kb << ' ' << r.ok << '\n';
  return out ? 0 : 1;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Music-like and deterministic: the test support's chords (three sawtooth voices and a square
// bass with slow vibrato, a new chord every 2 s), a swelling level and pulsing pink noise; channel 1
// mixes the voices differently, so the stereo encoder sees a real side signal.
std::vector<double> make_music(std::size_t frames, std::uint32_t rate, int channels) {
  return audiocmd::test::make_signal(audiocmd::test::Signal::music, frames, rate, channels, 20240611);
}

// The sample data of a WAV file made by make_wav(), as the converter hands it to the encoder.
struct LoadedWav {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool is_float = false;
  std::vector<std::int16_t> s16;
  std::vector<std::int32_t> s32;  // 24-bit samples at full 32-bit scale
  std::vector<float> f32;
  std::size_t frames = 0;
};

bool load_wav(const char* path, LoadedWav& w) {
  const std::vector<unsigned char> file = audiocmd::test::read_file(path);
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return false;
  audiocmd::converter::riff::WaveHeader h;
  std::vector<std::uint8_t> scratch(1 << 16);
  const audiocmd::Error e = audiocmd::converter::riff::read_header(stream, scratch.data(), scratch.size(), h);
  std::fclose(stream);
  if (e || h.data_offset > file.size()) return false;
  w.is_float = h.format.encoding_tag() == 3;
  w.channels = h.format.channels;
  w.rate = static_cast<int>(h.format.rate);
  w.bits = h.format.bits;
  const unsigned char* data = file.data() + h.data_offset;
  const std::size_t bytes =
      static_cast<std::size_t>(std::min<std::uint64_t>(h.data_size, file.size() - h.data_offset));
  if (w.channels < 1 || w.channels > 2 || w.bits % 8 != 0) return false;
  const std::size_t width = static_cast<std::size_t>(w.bits / 8);
  const std::size_t values = bytes / width;
  w.frames = values / static_cast<std::size_t>(w.channels);
  for (std::size_t i = 0; i < values; ++i) {
    const unsigned char* p = data + i * width;
    if (w.is_float) {
      float f;
      std::memcpy(&f, p, 4);
      w.f32.push_back(f);
    } else if (w.bits == 16) {
      w.s16.push_back(static_cast<std::int16_t>(p[0] | p[1] << 8));
    } else if (w.bits == 24) {
      w.s32.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                static_cast<std::uint32_t>(p[1]) << 16 |
                                                static_cast<std::uint32_t>(p[2]) << 24));
    } else {
      return false;
    }
  }
  return true;
}

// One encode call of `n` frames starting at frame `at`, the way the converter makes it.
int encode(lame_t lame, const LoadedWav& w, std::size_t at, int n, unsigned char* mp3, int size) {
  const auto c = static_cast<std::size_t>(w.channels);
  if (w.is_float) {
    const float* p = w.f32.data() + at * c;
    return c == 1 ? lame_encode_buffer_ieee_float(lame, p, p, n, mp3, size)
                  : lame_encode_buffer_interleaved_ieee_float(lame, p, n, mp3, size);
  }
  if (w.bits == 16) {
    const std::int16_t* p = w.s16.data() + at * c;
    return c == 1 ? lame_encode_buffer(lame, p, p, n, mp3, size)
                  : lame_encode_buffer_interleaved(lame, const_cast<short*>(p), n, mp3, size);
  }
  const std::int32_t* p = w.s32.data() + at * c;
  return c == 1 ? lame_encode_buffer_int(lame, p, p, n, mp3, size)
                : lame_encode_buffer_interleaved_int(lame, p, n, mp3, size);
}

// The floor's encoding: lame_init to lame_close, output appended to `mp3` (room reserved by the
// caller). Not inlined, so that instructions.sh can count the instructions inside it alone.
[[gnu::noinline]] bool floor_encode(const LoadedWav& w, std::vector<unsigned char>& mp3) {
  static unsigned char buffer[10000];
  lame_t lame = lame_init();
  lame_set_VBR(lame, vbr_mtrh);
  lame_set_in_samplerate(lame, w.rate);
  lame_set_num_channels(lame, w.channels);
  bool ok = lame_init_params(lame) >= 0;
  for (std::size_t at = 0; ok && at < w.frames; at += 1152) {
    const int n = static_cast<int>(std::min<std::size_t>(1152, w.frames - at));
    const int got = encode(lame, w, at, n, buffer, sizeof buffer);
    ok = got >= 0;
    mp3.insert(mp3.end(), buffer, buffer + std::max(got, 0));
  }
  const int got = lame_encode_flush(lame, buffer, sizeof buffer);
  ok = ok && got >= 0;
  mp3.insert(mp3.end(), buffer, buffer + std::max(got, 0));
  const std::size_t tag = lame_get_lametag_frame(lame, buffer, sizeof buffer);
  if (tag <= mp3.size()) std::copy(buffer, buffer + tag, mp3.begin());
  lame_close(lame);
  return ok;
}

// The floor alone in its own process (instructions.sh counts inside floor_encode): loads the
// samples (not timed), encodes them into memory (timed), then writes the MP3 (not timed).
int floor_once(const char* wav, const char* mp3_path, const char* report) try {
  LoadedWav w;
  if (!load_wav(wav, w)) return 1;
  std::vector<unsigned char> mp3;
  mp3.reserve(w.frames * 2 + 100000);
  const double start = process_cpu_seconds();
  const bool ok = floor_encode(w, mp3);
  const double cpu = process_cpu_seconds() - start;
  audiocmd::test::write_file(mp3_path, mp3);
  std::ofstream out(report);
  out << cpu << " 0 " << ok << '\n';
  return out ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 100;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The floor's pairs, in one process: the module loaded (through its command table, as a host
// loads it) and the samples in memory, then a WAVTOMP3 call and the floor's encode back to back,
// `pairs` times, which one goes first alternating. Pairs this close in time, on the same thread,
// see the same machine; each takes its thread's CPU time. One pair first warms both paths (the
// module's lazy bindings, first touches of memory) and is not counted. REPORT gets a line
// "call floor" per pair; FLOOR_MP3 the floor's MP3, for the byte comparison.
int pairs_once(const char* source, const char* destination, const char* floor_mp3, int pairs,
               const char* report) {
  try {
    const audiocmd::test::AudioModule module(AUDIOCMD_MODULE);
    LoadedWav w;
    if (!load_wav(source, w)) return 1;
    std::vector<unsigned char> mp3;
    mp3.reserve(w.frames * 2 + 100000);
    std::ofstream out(report);
    for (int p = -1; p < pairs; ++p) {
      double call = 0, floor = 0;
      for (int k = 0; k < 2; ++k) {
        const double start = thread_cpu_seconds();
        if ((k + p) % 2 == 0) {
          if (module.wavtomp3(source, destination) != 0) return 2;
          call = thread_cpu_seconds() - start;
        } else {
          mp3.clear();
          if (!floor_encode(w, mp3)) return 3;
          floor = thread_cpu_seconds() - start;
        }
      }
      if (p >= 0) out << call << ' ' << floor << '\n';
    }
    audiocmd::test::write_file(floor_mp3, mp3);
    return out ? 0 : 4;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 100;
  }
}

// One WAVTOMP3 call; REPORT gets the CPU time of the call alone, without loading the module.
int convert_once(const char* source, const char* destination, const char* report) {
  try {
    // Loaded through its command table, as a host loads it.
    const audiocmd::test::AudioModule module(AUDIOCMD_MODULE);
    const double start = process_cpu_seconds();
    const int error = module.wavtomp3(source, destination);
    const double cpu = process_cpu_seconds() - start;
    std::ofstream out(report);
    out << cpu << " 0 " << (error == 0) << '\n';
    return error;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 100;
  }
}

void write_input(const Format& format, int seconds, const fs::path& wav) {
  const std::size_t frames = static_cast<std::size_t>(seconds) * format.layout.rate;
  audiocmd::test::write_file(
      wav.string(), audiocmd::test::make_wav(format.layout,
                                             make_music(frames, format.layout.rate, format.layout.channels)));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  const std::vector<unsigned char> sa = audiocmd::test::read_file(a.string());
  return !sa.empty() && sa == audiocmd::test::read_file(b.string());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The floor's pairs per process and round (after one that is not counted).
constexpr int kPairsPerProcess = 2;

enum Contestant { kOurs, kOursGeneric, kLame, kFfmpeg, kFloor, kContestants };
const char* const kNames[kContestants] = {"ours", "ours-generic", "lame", "ffmpeg", "floor"};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--convert") == 0) return convert_once(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::strcmp(argv[1], "--floor") == 0) return floor_once(argv[2], argv[3], argv[4]);
  if (argc == 7 && std::strcmp(argv[1], "--pairs") == 0)
    return pairs_once(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv + 3);
  if (argc == 5 && std::strcmp(argv[1], "--write-wav") == 0) {
    const auto index = static_cast<std::size_t>(std::atoi(argv[2]));
    if (index >= std::size(kFormats)) return 1;
    write_input(kFormats[index], std::max(1, std::atoi(argv[3])), argv[4]);
    return 0;
  }

  int seconds = 30;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  char dir_template[] = "/tmp/conv-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;
  const fs::path report = dir / "report";
  const fs::path call_report = dir / "call-report";

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf(
      "WAVTOMP3 benchmark: %d s of music-like audio per format, %d rounds, CPU time (user + system)\n",
      seconds, rounds);
  std::printf(
      "  on %d CPU(s); each ratio from a pair run back to back, median [lowest-highest] over the pairs\n",
      CPU_COUNT(&cpus));
  std::printf(
      "  ours = WAVTOMP3 through the module, whole process; ours-generic = AUDIOCMD_LAME_VARIANT=generic\n");
  std::printf("  lame = %s -V 4 --noreplaygain; ffmpeg = %s -c:a libmp3lame -q:a 4\n", LAME_EXECUTABLE,
              FFMPEG_EXECUTABLE);
  std::printf("  floor = the same encoder calls on samples in memory, the module's encoder library;\n");
  std::printf(
      "          against the WAVTOMP3 call alone, the two in turn in one process, %d pairs a round\n\n",
      kPairsPerProcess);

  for (const Format& format : kFormats) {
    const fs::path wav = dir / "in.wav";
    write_input(format, seconds, wav);
    fs::path out[kContestants];
    std::vector<std::vector<std::string>> args(kContestants);
    std::vector<std::string> env[kContestants];
    for (int c = 0; c < kContestants; ++c) out[c] = dir / (std::string(kNames[c]) + ".mp3");
    args[kOurs] = {self, "--convert", wav.string(), out[kOurs].string(), call_report.string()};
    args[kOursGeneric] = {self, "--convert", wav.string(), out[kOursGeneric].string(),
                          (dir / "unused").string()};
    env[kOursGeneric] = {"AUDIOCMD_LAME_VARIANT=generic"};
    args[kLame] = {LAME_EXECUTABLE,    "-V", "4", "--noreplaygain", "--quiet", wav.string(),
                   out[kLame].string()};
    args[kFfmpeg] = {FFMPEG_EXECUTABLE,
                     "-nostdin",
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-y",
                     "-i",
                     wav.string(),
                     "-map_metadata",
                     "-1",
                     "-fflags",
                     "+bitexact",
                     "-c:a",
                     "libmp3lame",
                     "-q:a",
                     "4",
                     "-id3v2_version",
                     "0",
                     out[kFfmpeg].string()};
    args[kFloor] = {self,
                    "--pairs",
                    wav.string(),
                    (dir / "pairs.mp3").string(),
                    out[kFloor].string(),
                    std::to_string(kPairsPerProcess),
                    report.string()};

    std::vector<double> cpu[kContestants], ratio[kContestants], call_cpu;
    bool ok = true;
    const auto run_one = [&](int c) {
      const Run run = run_measured(self, report, args[c], env[c]);
      ok = ok && run.ok;
      cpu[c].push_back(run.cpu_seconds);
      return run;
    };
    // Each ratio comes from one pair run back to back, ours first in every other pair.
    for (int r = 0; r < rounds; ++r) {
      for (int c = 1; c < kContestants; ++c) {
        if (c == kFloor) {     // the pairs are run inside the process
          fs::remove(report);  // a process that fails early leaves no pairs, not another's figures
          ok = spawn_and_wait(args[c]).ok && ok;
          std::ifstream in(report);
          for (double call = 0, floor = 0; in >> call >> floor;) {
            call_cpu.push_back(call);
            cpu[c].push_back(floor);
            ratio[c].push_back(call / floor);
          }
          continue;
        }
        Run ours, other;
        if ((r + c) % 2 == 0) {
          ours = run_one(kOurs);
          other = run_one(c);
        } else {
          other = run_one(c);
          ours = run_one(kOurs);
        }
        ratio[c].push_back(ours.cpu_seconds / other.cpu_seconds);
      }
    }
    std::printf("%s (%.1f MB WAV -> %.2f MB MP3)%s\n", format.name,
                static_cast<double>(fs::file_size(wav)) / 1e6,
                static_cast<double>(fs::file_size(out[kOurs])) / 1e6, ok ? "" : "  [A RUN FAILED]");
    for (int c = 0; c < kContestants; ++c) {
      std::printf("  %-13s cpu %6.3f s", kNames[c], median(cpu[c]));
      if (c == kFloor && !ratio[c].empty()) {
        const auto [lo, hi] = std::minmax_element(ratio[c].begin(), ratio[c].end());
        std::printf(
            "   ours/floor        %.3f [%.3f-%.3f]   bytes %s   (ours: the WAVTOMP3 call, %.3f s; %zu pairs)",
            median(ratio[c]), *lo, *hi, same_bytes(out[kOurs], out[c]) ? "identical" : "DIFFER",
            median(call_cpu), ratio[c].size());
      } else if (c != kOurs && c != kFloor) {
        const auto [lo, hi] = std::minmax_element(ratio[c].begin(), ratio[c].end());
        std::printf("   ours/%-12s %.3f [%.3f-%.3f]   bytes %s", kNames[c], median(ratio[c]), *lo, *hi,
                    same_bytes(out[kOurs], out[c]) ? "identical" : "DIFFER");
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  // Peak memory of ours against input length: a short file and one ten times as long.
  std::printf("\npeak RSS of ours, 16-bit stereo 44.1 kHz:");
  for (int factor : {1, 10}) {
    const fs::path wav = dir / "in.wav";
    write_input(kFormats[0], seconds * factor, wav);
    const Run run = run_measured(
        self, report, {self, "--convert", wav.string(), (dir / "long.mp3").string(), call_report.string()});
    std::printf("  %d s: %.1f MB%s", seconds * factor, static_cast<double>(run.peak_rss_kb) / 1024.0,
                run.ok ? "" : " [FAILED]");
  }
  std::printf("\n");
  fs::remove_all(dir);
  return 0;
}
