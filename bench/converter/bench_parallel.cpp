// SPDX-License-Identifier: MIT
// Benchmark of the segmented WAVTOMP3 against `lame -V 4 --noreplaygain`: wall and CPU time (user +
// system) on 1, 2, 4 and 8 CPUs (taskset), music-like and speech-like input of 1, 10 and 60
// minutes (16-bit stereo, 44.1 kHz). Each round runs lame and WAVTOMP3 in turn on the same CPUs;
// the table gives the medians over the rounds and the medians of the paired ratios. Prints figures
// only.
//
//   bench_parallel [--minutes 1,10,60] [--cpus 1,2,4,8] [--rounds N] [--kinds music,speech]
//   bench_parallel --threshold          wall and CPU of segmented against serial, by input length
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "converter/wav_to_mp3.h"
#include "tests/support/files.h"
#include "tests/support/signals.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

extern char** environ;

namespace {

using audiocmd::test::Signal;

struct Run {
  double wall = 0, cpu = 0;
  bool ok = false;
};

// Runs argv to its end; wall time from spawn to reaping, CPU time of the child.
Run run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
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
  r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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
    if (!CPU_ISSET(c, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(c);
    --n;
  }
  return list;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<int> numbers(const char* text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

// A WAV file of `minutes` of the signal: ten minutes (or fewer) generated, repeated to length.
void write_input(const std::string& path, Signal kind, int minutes) {
  audiocmd::test::WavLayout layout;
  const int piece = std::min(minutes, 10);
  const std::size_t frames = 44100u * 60 * static_cast<std::size_t>(piece);
  std::vector<std::uint8_t> wav =
      audiocmd::test::make_wav(layout, audiocmd::test::make_signal(kind, frames, 44100, 2));
  const std::size_t header = wav.size() - frames * 4;
  const std::uint64_t data =
      static_cast<std::uint64_t>(frames) * 4 * static_cast<std::uint64_t>(minutes / piece);
  const auto put32 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i)
      wav[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(4, data + header - 8);
  put32(header - 4, data);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  for (int r = 1; r < minutes / piece; ++r) {
    out.write(reinterpret_cast<const char*>(wav.data() + header), static_cast<std::streamsize>(frames * 4));
  }
}

// The child that converts: the converter as the module runs it, with its default limits ("default"),
// none ("serial"), or segments of any length from 250 frames up ("any"); writes the segment count
// and the reason for none to `report`.
int convert(const char* in, const char* out, const char* report, const char* mode) {
  audiocmd::converter::SegmentLimits limits;
  if (std::strcmp(mode, "serial") == 0) limits.min_frames = UINT64_MAX;
  if (std::strcmp(mode, "any") == 0) limits.min_frames = 0, limits.min_segment_frames = 250;
  if (const char* p = std::getenv("BENCH_PREROLL")) limits.preroll_frames = std::strtoull(p, nullptr, 10);
  if (const char* c = std::getenv("BENCH_SEGMENTS")) limits.cpus = static_cast<unsigned>(std::atoi(c));
  audiocmd::converter::SegmentOutcome outcome;
  const audiocmd::Error e = audiocmd::converter::wav_to_mp3(in, out, limits, outcome);
  std::ofstream(report) << outcome.segments << ' ' << outcome.reason << '\n';
  return e ? 1 : 0;
}

struct Pair {
  std::vector<double> a_wall, b_wall, a_cpu, b_cpu, wall_ratio, cpu_ratio;
  std::string note;
  void add(const Run& a, const Run& b) {
    a_wall.push_back(a.wall), b_wall.push_back(b.wall), a_cpu.push_back(a.cpu), b_cpu.push_back(b.cpu);
    wall_ratio.push_back(a.wall / b.wall), cpu_ratio.push_back(b.cpu / a.cpu);
  }
};

std::string read_report(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--convert") == 0) {
    return convert(argv[2], argv[3], argv[4], argv[5]);
  }
  std::vector<int> minutes = {1, 10, 60}, cpus = {1, 2, 4, 8};
  std::vector<std::string> kinds = {"music", "speech"};
  int rounds = 3;
  bool threshold = false;
  unsigned threshold_cpus = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) minutes = numbers(argv[++i]);
    if (a == "--cpus" && i + 1 < argc) cpus = numbers(argv[++i]);
    if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    if (a == "--threshold") threshold = true;
    if (a == "--threshold-cpus" && i + 1 < argc) threshold_cpus = static_cast<unsigned>(std::atoi(argv[++i]));
    if (a == "--kinds" && i + 1 < argc) {
      kinds.clear();
      std::stringstream in(argv[++i]);
      for (std::string k; std::getline(in, k, ',');) kinds.push_back(k);
    }
  }
  const std::string self = "/proc/self/exe";
  char exe[4096] = {};
  if (readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return 1;
  audiocmd::test::TempDir dir("bench-parallel");
  const std::string wav = dir.file("in.wav"), mp3 = dir.file("out.mp3"), report = dir.file("report");

  if (threshold) {
    // Segmented against serial WAVTOMP3 on 4 CPUs, with no threshold and segments down to 250
    // frames: where segmenting starts to pay, in wall time and in CPU time.
    std::printf("segmented / serial WAVTOMP3, speech-like, %u CPUs, %d rounds (medians)\n", threshold_cpus,
                rounds);
    std::printf("%8s %10s %10s %10s %10s %s\n", "seconds", "serial s", "segm. s", "wall x", "CPU ratio",
                "segments");
    for (const int seconds : {10, 20, 30, 45, 60, 90, 120}) {
      audiocmd::test::WavLayout layout;
      audiocmd::test::write_file(
          wav, audiocmd::test::make_wav(
                   layout, audiocmd::test::make_signal(Signal::speech, 44100u * seconds, 44100, 2)));
      Pair p;
      for (int r = 0; r < rounds; ++r) {
        const std::string list = cpu_list(threshold_cpus);
        const Run a = run({"taskset", "-c", list, exe, "--convert", wav, mp3, report, "serial"});
        const Run b = run({"taskset", "-c", list, exe, "--convert", wav, mp3, report, "any"});
        p.add(a, b);
        p.note = read_report(report);
      }
      std::printf("%8d %10.3f %10.3f %10.2f %10.3f %s\n", seconds, median(p.a_wall), median(p.b_wall),
                  median(p.wall_ratio), median(p.cpu_ratio), p.note.c_str());
    }
    return 0;
  }

  std::printf("WAVTOMP3 (segmented) against lame -V 4 --noreplaygain, 16-bit stereo 44.1 kHz, %d rounds\n",
              rounds);
  std::printf("%-7s %5s %5s %9s %9s %7s %9s %9s %7s  %s\n", "input", "min", "CPUs", "lame s", "ours s",
              "wall x", "lame CPU", "ours CPU", "CPU r", "segments");
  for (const std::string& kind : kinds) {
    for (const int m : minutes) {
      write_input(wav, kind == "speech" ? Signal::speech : Signal::music, m);
      for (const int n : cpus) {
        const std::string list = cpu_list(static_cast<unsigned>(n));
        Pair p;
        for (int r = 0; r < rounds; ++r) {
          const Run a =
              run({"taskset", "-c", list, LAME_EXECUTABLE, "--quiet", "-V", "4", "--noreplaygain", wav, mp3});
          const Run b = run({"taskset", "-c", list, exe, "--convert", wav, mp3, report, "default"});
          if (!a.ok || !b.ok) {
            std::fprintf(stderr, "a run failed\n");
            return 1;
          }
          p.add(a, b);
          p.note = read_report(report);
        }
        std::printf("%-7s %5d %5d %9.2f %9.2f %7.2f %9.2f %9.2f %7.3f  %s\n", kind.c_str(), m, n,
                    median(p.a_wall), median(p.b_wall), median(p.wall_ratio), median(p.a_cpu),
                    median(p.b_cpu), median(p.cpu_ratio), p.note.c_str());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
