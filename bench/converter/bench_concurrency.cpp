// SPDX-License-Identifier: MIT
// WAVTOMP3 on several threads of one process: prints figures, asserts nothing.
//
//   bench_concurrency [SECONDS [ROUNDS]]      (default 20 s of audio per file, 5 rounds)
//
// - Four conversions of SECONDS of 2/44100/16 audio each: on four threads at once, and the same four
//   in turn on one thread, A and B alternating in each round; wall time of each, the median ratio.
//   Beside them, the same four in four cmdhost processes at once: what four wholly separate
//   conversions reach on these CPUs, the ceiling for the threads. Pin it (taskset -c 0-3) to
//   measure on four cores.
// - STOPANDSAVE 1 s into a take, from a private PulseAudio server (scripts/audio-server.sh): how
//   long it takes, and how long the saved take is, with no conversion running and with one running
//   on another thread, alternating; medians.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/wav_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using audiocmd::test::AudioModule;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::uint8_t> music_wav(int seconds, unsigned seed) {
  std::vector<double> s = audiocmd::test::make_tone(44100u * seconds, 44100, {440.0 + seed, 1250}, 0.4);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  for (double& v : s) v += noise(rng);
  return audiocmd::test::make_wav({}, s);
}

// Seconds of the WAV file's data at 2/44100/16, from its size (the recorder writes a 44-byte header).
double take_seconds(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec || size < 44 ? 0 : static_cast<double>(size - 44) / (44100 * 4);
}

int usable_cpus() {
  cpu_set_t set;
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  char dir_template[] = "/tmp/audiocmd-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  std::optional<AudioModule> loaded;
  try {
    loaded.emplace(AUDIOCMD_MODULE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const AudioModule& m = *loaded;

  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i)
    audiocmd::test::write_file(dir + "/" + std::to_string(i) + ".wav", music_wav(seconds, 7 + i));
  auto convert = [&](int i) {
    return m.wavtomp3(dir + "/" + std::to_string(i) + ".wav", dir + "/" + std::to_string(i) + ".mp3");
  };
  // Four cmdhost processes at once, each converting one file.
  auto convert_in_processes = [&] {
    std::vector<pid_t> pids;
    for (int i = 0; i < kFiles; ++i) {
      const std::string line = "WAVTOMP3 \"" + dir + "/" + std::to_string(i) + ".wav\", \"" + dir + "/p" +
                               std::to_string(i) + ".mp3\"";
      const char* argv[] = {AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", line.c_str(), nullptr};
      pid_t pid = 0;
      if (posix_spawn(&pid, AUDIOCMD_CMDHOST, nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        pids.push_back(pid);
    }
    int failed = kFiles - static_cast<int>(pids.size());
    for (pid_t pid : pids) {
      int status = 0;
      failed += waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return failed;
  };
  std::vector<double> serial, parallel, processes, ratio, process_ratio;
  std::atomic<int> failures{0};
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t = Clock::now();
    for (int i = 0; i < kFiles; ++i) failures += convert(i) != 0;
    serial.push_back(seconds_since(t));
    t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < kFiles; ++i) threads.emplace_back([&, i] { failures += convert(i) != 0; });
    for (std::thread& th : threads) th.join();
    parallel.push_back(seconds_since(t));
    ratio.push_back(serial.back() / parallel.back());
    t = Clock::now();
    failures += convert_in_processes();
    processes.push_back(seconds_since(t));
    process_ratio.push_back(serial.back() / processes.back());
  }
  std::printf("four conversions of %d s of 2/44100/16 audio, %d rounds, %d CPUs usable\n", seconds, rounds,
              usable_cpus());
  std::printf("  in turn:                      median %.3f s\n", median(serial));
  std::printf("  at once, four threads:        median %.3f s, speedup median %.2fx\n", median(parallel),
              median(ratio));
  std::printf("  at once, four host processes: median %.3f s, speedup median %.2fx%s\n", median(processes),
              median(process_ratio), failures != 0 ? "  (some conversions failed)" : "");

  // The take: a private audio server as ALSA's default input, through its pulse plug-in.
  const std::string script = AUDIOCMD_AUDIO_SERVER_SCRIPT;
  std::FILE* out =
      popen(("'" + script + "' start '" + dir + "/srv' " + std::to_string(getpid())).c_str(), "r");
  int server = 0;
  if (out == nullptr || std::fscanf(out, "%d", &server) != 1 || pclose(out) != 0 || server <= 0) {
    std::fprintf(stderr, "cannot start the audio server: no STOPANDSAVE figures\n");
    return 0;
  }
  setenv("PULSE_SERVER", ("unix:" + dir + "/srv/run/native").c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  std::vector<double> latency[2], length[2];
  for (int r = 0; r < 2 * rounds; ++r) {
    const bool converting = r % 2 == 1;
    if (m.recordinit(2, 44100, 16) != 0 || m.startrecord() != 0) {
      std::fprintf(stderr, "cannot record\n");
      break;
    }
    const Clock::time_point take = Clock::now();
    std::thread conversion;
    if (converting) conversion = std::thread([&] { convert(0); });
    std::this_thread::sleep_until(take + std::chrono::seconds(1));
    const std::string wav = dir + "/take.wav";
    const Clock::time_point t = Clock::now();
    const int rc = m.stopandsave(wav);
    latency[converting].push_back(seconds_since(t) * 1000);
    length[converting].push_back(rc == 0 ? take_seconds(wav) : 0);
    if (conversion.joinable()) conversion.join();
  }
  std::printf("STOPANDSAVE 1 s into a take, %d runs each\n", rounds);
  for (const bool converting : {false, true}) {
    std::printf("  %-30s returns in median %.1f ms, take %.3f s\n",
                converting ? "a conversion on another thread:" : "nothing else running:",
                median(latency[converting]), median(length[converting]));
  }
  if (std::system(
          ("'" + script + "' stop '" + dir + "/srv' >/dev/null 2>&1; rm -rf '" + dir + "'").c_str()) != 0)
    std::fprintf(stderr, "could not stop the audio server or remove %s\n", dir.c_str());
  return 0;
}
