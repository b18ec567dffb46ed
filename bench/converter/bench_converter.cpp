// Benchmark of WAVTOMP3: the module's command against the LAME command-line encoder
// (`lame -V 4 --noreplaygain --quiet`) on the same 44.1 kHz stereo 16-bit file, and against the
// floor: the same encoder calls over the same samples held in memory, with no file I/O at all.
// Prints wall times, their ratios and the peak RSS of the converting process for each input length.
// Asserts nothing.
//
//   bench_converter [--minutes M]... [--repeats N]     default: --minutes 1 --minutes 10 --repeats 3
//   bench_converter --convert SOURCE DESTINATION       (internal: one WAVTOMP3 call in its own process)
//   bench_converter --measure REPORT PROGRAM ARGS...   (internal: runs PROGRAM, writes its figures)
//   bench_converter --floor WAV REPORT                 (internal: the in-memory encode of WAV's samples)
#include <lame/lame.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tests/support/module_loader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 44100;

struct ProcessRun {
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user + system time of the process
  long peak_rss_kb = 0;
  int status = -1;
};

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs args to its end from this process; wall time, CPU time and the child's peak resident set.
ProcessRun spawn_and_wait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessRun r;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  r.peak_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Linux carries a process's peak RSS across exec, and a child started from this (large) process
// would report this process's peak. So every measured program is started by a fresh, small copy
// of this program (--measure), which reports the figures through a file.
ProcessRun run_measured(const std::string& self, const fs::path& report,
                        const std::vector<std::string>& args) {
  std::vector<std::string> wrapped = {self, "--measure", report.string()};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  ProcessRun r;
  if (spawn_and_wait(wrapped).status != 0) return r;
  std::ifstream in(report);
  in >> r.seconds >> r.cpu_seconds >> r.peak_rss_kb >> r.status;
  return r;
}

int measure(const char* report, char** args) {
  std::vector<std::string> argv(
      args, args + [&] {
        int n = 0;
        while (args[n] != nullptr) ++n;
        return n;
      }());
  const ProcessRun r = spawn_and_wait(argv);
  std::ofstream out(report);
  out << r.seconds << ' ' << r.cpu_seconds << ' ' << r.peak_rss_kb << ' ' << r.status << '\n';
  return out ? 0 : 1;
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Deterministic music-like stereo content: a few partials with slow vibrato and level changes,
// plus noise, so the VBR encoder sees varying frames rather than a pure tone.
std::vector<std::int16_t> make_samples(std::size_t frames) {
  std::vector<std::int16_t> pcm(frames * 2);
  std::mt19937 rng(1234);
  std::normal_distribution<double> noise(0.0, 0.03);
  const double partials[] = {220.0, 330.0, 440.0, 661.0, 1320.0, 2750.0};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double level = 0.5 + 0.4 * std::sin(2 * std::numbers::pi * 0.13 * t);
    for (int ch = 0; ch < 2; ++ch) {
      double v = 0;
      for (std::size_t k = 0; k < std::size(partials); ++k) {
        const double f = partials[k] * (1.0 + 0.003 * std::sin(2 * std::numbers::pi * (0.7 + 0.2 * ch) * t));
        v +=
            std::sin(2 * std::numbers::pi * f * t + static_cast<double>(k + ch)) / static_cast<double>(k + 2);
      }
      v = 0.45 * level * v + noise(rng);
      pcm[i * 2 + static_cast<std::size_t>(ch)] = static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
    }
  }
  return pcm;
}

void put32(std::ofstream& f, std::uint32_t v) {
  f.write(reinterpret_cast<const char*>(&v), 4);
}
void put16(std::ofstream& f, std::uint16_t v) {
  f.write(reinterpret_cast<const char*>(&v), 2);
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& pcm) {
  std::ofstream f(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  f.write("RIFF", 4);
  put32(f, 36 + bytes);
  f.write("WAVEfmt ", 8);
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, kRate);
  put32(f, kRate * 4);
  put16(f, 4);
  put16(f, 16);
  f.write("data", 4);
  put32(f, bytes);
  f.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// The floor: the converter's encoder calls over samples already in memory, output kept in memory.
ProcessRun encode_in_memory(const std::vector<std::int16_t>& pcm, std::size_t& mp3_bytes) {
  static unsigned char mp3[10000];
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  lame_t lame = lame_init();
  lame_set_VBR(lame, vbr_mtrh);
  lame_set_in_samplerate(lame, kRate);
  lame_set_num_channels(lame, 2);
  lame_init_params(lame);
  mp3_bytes = 0;
  const std::size_t frames = pcm.size() / 2;
  for (std::size_t at = 0; at < frames; at += 1152) {
    const int n = static_cast<int>(std::min<std::size_t>(1152, frames - at));
    const int got =
        lame_encode_buffer_interleaved(lame, const_cast<short*>(pcm.data() + at * 2), n, mp3, sizeof mp3);
    mp3_bytes += static_cast<std::size_t>(std::max(got, 0));
  }
  mp3_bytes += static_cast<std::size_t>(std::max(lame_encode_flush(lame, mp3, sizeof mp3), 0));
  lame_get_lametag_frame(lame, mp3, sizeof mp3);
  lame_close(lame);
  ProcessRun r;
  r.cpu_seconds = process_cpu_seconds() - cpu_start;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = 0;
  return r;
}

// The floor in its own process like the others: loads the samples (not timed), then encodes them.
int floor_once(const char* wav, const char* report) {
  std::ifstream in(wav, std::ios::binary);
  in.seekg(44);
  std::vector<std::int16_t> pcm(static_cast<std::size_t>((fs::file_size(wav) - 44) / 2));
  in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  std::size_t bytes = 0;
  const ProcessRun r = encode_in_memory(pcm, bytes);
  std::ofstream out(report);
  out << r.seconds << ' ' << r.cpu_seconds << " 0 " << (bytes > 0 ? 0 : 1) << '\n';
  return out ? 0 : 1;
}

int convert_once(const char* source, const char* destination) {
  try {
    // Loaded through its command table, as a host loads it.
    return audiocmd::test::AudioModule(AUDIOCMD_MODULE).wavtomp3(source, destination);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 100;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--convert") == 0) return convert_once(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--floor") == 0) return floor_once(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv + 3);

  std::vector<int> minutes;
  int repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes.push_back(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repeats") == 0) repeats = std::max(1, std::atoi(argv[i + 1]));
  }
  if (minutes.empty()) minutes = {1, 10};
  const std::string self = fs::canonical("/proc/self/exe").string();
  // All three run on the one CPU this process started on (children inherit the affinity), so that
  // they compare on the same core rather than on whichever the scheduler picks.
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const bool pinned = cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
  const std::string lame_exe = LAME_EXECUTABLE;

  char dir_template[] = "/tmp/conv-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const fs::path dir = dir_template;

  std::printf("WAVTOMP3 benchmark: 44.1 kHz stereo 16-bit, best of %d runs each (interleaved)%s\n", repeats,
              pinned ? ", all on one CPU" : "");
  std::printf("  ours  = WAVTOMP3 through the module, own process (file in, temp file + rename out)\n");
  std::printf("  lame  = %s -V 4 --noreplaygain --quiet\n", lame_exe.c_str());
  std::printf(
      "  floor = same encoder calls on samples in memory, no file I/O (own process, load not timed)\n\n");
  for (int m : minutes) {
    const fs::path wav = dir / "in.wav";
    write_wav(wav, make_samples(static_cast<std::size_t>(m) * 60 * kRate));

    ProcessRun ours{1e300, 1e300}, lame{1e300, 1e300}, floor{1e300, 1e300};
    long ours_rss = 0, lame_rss = 0;
    bool ok = true;
    const auto keep_best = [](ProcessRun& best, const ProcessRun& run) {
      best.seconds = std::min(best.seconds, run.seconds);
      best.cpu_seconds = std::min(best.cpu_seconds, run.cpu_seconds);
    };
    for (int r = 0; r < repeats; ++r) {
      const ProcessRun a =
          run_measured(self, dir / "report", {self, "--convert", wav.string(), (dir / "ours.mp3").string()});
      const ProcessRun b = run_measured(
          self, dir / "report",
          {lame_exe, "-V", "4", "--noreplaygain", "--quiet", wav.string(), (dir / "lame.mp3").string()});
      ProcessRun c;
      if (spawn_and_wait({self, "--floor", wav.string(), (dir / "report").string()}).status == 0) {
        std::ifstream in(dir / "report");
        in >> c.seconds >> c.cpu_seconds >> c.peak_rss_kb >> c.status;
      }
      ok = ok && a.status == 0 && b.status == 0 && c.status == 0;
      keep_best(ours, a);
      keep_best(lame, b);
      keep_best(floor, c);
      ours_rss = std::max(ours_rss, a.peak_rss_kb);
      lame_rss = std::max(lame_rss, b.peak_rss_kb);
      std::printf(
          "  %2d min run %d: wall ours %.3f s, lame %.3f s, floor %.3f s | cpu ours %.3f s, lame %.3f s, "
          "floor %.3f s\n",
          m, r + 1, a.seconds, b.seconds, c.seconds, a.cpu_seconds, b.cpu_seconds, c.cpu_seconds);
    }
    const bool same = fs::file_size(dir / "ours.mp3") == fs::file_size(dir / "lame.mp3");
    std::printf("%2d min (%.1f MB WAV -> %.2f MB MP3%s)%s\n", m,
                static_cast<double>(fs::file_size(wav)) / 1e6,
                static_cast<double>(fs::file_size(dir / "ours.mp3")) / 1e6,
                same ? ", same size as lame's" : "", ok ? "" : "  [A RUN FAILED]");
    std::printf("   ours/lame  wall %.3f, cpu %.3f   (target <= 0.97)\n", ours.seconds / lame.seconds,
                ours.cpu_seconds / lame.cpu_seconds);
    std::printf("   ours/floor wall %.3f, cpu %.3f   (target <= 1.02)\n", ours.seconds / floor.seconds,
                ours.cpu_seconds / floor.cpu_seconds);
    std::printf("   speed      ours %.1fx real time, lame %.1fx, floor %.1fx (wall)\n", m * 60 / ours.seconds,
                m * 60 / lame.seconds, m * 60 / floor.seconds);
    std::printf("   peak RSS   ours %.1f MB, lame %.1f MB\n\n", ours_rss / 1024.0, lame_rss / 1024.0);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
