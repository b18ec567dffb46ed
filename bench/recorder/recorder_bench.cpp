// SPDX-License-Identifier: MIT
// Recorder benchmark: prints figures, asserts nothing.
//
//   recorder_bench [SECONDS [TAKE...]]      (default 30; takes 1 3 60)
//
// Against a private PulseAudio server (scripts/audio-server.sh; ALSA "default" -> its 440 Hz
// sine), side by side on the same source:
//   - CPU time per minute of 2/44100/16 capture: this module (whole process, all threads) and
//     `arecord` writing a WAV file;
//   - how long STARTRECORD takes to return (20 runs);
//   - how long STOPANDSAVE takes after SECONDS of capture;
//   - resident memory during that capture (sampled every 500 ms): start, peak, end;
//   - takes of TAKE seconds each (CD format; 1/8000/16 from 300 s on): how far the saved length is
//     from the time between STARTRECORD's return and the STOPANDSAVE call, how long STOPANDSAVE
//     takes, and beside it `cp` and `sync` of the same bytes on the same disk;
//   - with the server frozen (SIGSTOP) during a take: how long each command is held.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/module_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

// Cheap enough to sample during the capture without weighing on the CPU figure.
long rss_kib() {
  char buf[128] = {};
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  long pages = 0, resident = 0;
  if (n > 0) std::sscanf(buf, "%ld %ld", &pages, &resident);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  char dir_template[] = "/tmp/audiocmd-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string script = AUDIOCMD_AUDIO_SERVER_SCRIPT;
  // The script prints the server's PID, which the frozen-server figures need.
  pid_t server = 0;
  if (std::FILE* out =
          popen(("'" + script + "' start '" + dir + "/srv' " + std::to_string(getpid())).c_str(), "r")) {
    if (std::fscanf(out, "%d", &server) != 1) server = 0;
    if (pclose(out) != 0) server = 0;
  }
  if (server <= 0) {
    std::fprintf(stderr, "cannot start the audio server\n");
    return 1;
  }
  setenv("PULSE_SERVER", ("unix:" + dir + "/srv/run/native").c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);

  // Loaded through its command table, as a host loads it.
  std::optional<audiocmd::test::AudioModule> module;
  try {
    module.emplace(AUDIOCMD_MODULE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const audiocmd::test::AudioModule& m = *module;
  std::string wav = dir + "/bench.wav";

  // STARTRECORD latency.
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    m.recordinit(2, 44100, 16);
    const auto t = Clock::now();
    errno = 0;
    m.startrecord();
    starts.push_back(ms_since(t));
    if (errno != 0) std::fprintf(stderr, "STARTRECORD: errno %d\n", errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.stopandsave(wav.data());
  }
  std::sort(starts.begin(), starts.end());

  // A long capture: CPU, memory, STOPANDSAVE.
  m.recordinit(2, 44100, 16);
  const long rss_start = rss_kib();
  const double cpu_start = self_cpu();
  m.startrecord();
  long rss_peak = rss_start, rss_settled = 0;
  // The capture ring is full size after 10 s; from then on memory must stay put.
  const double settle_ms = std::min(15000.0, seconds * 500.0);
  const auto began = Clock::now();
  while (ms_since(began) < seconds * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_peak = std::max(rss_peak, rss_kib());
    if (rss_settled == 0 && ms_since(began) >= settle_ms) rss_settled = rss_kib();
  }
  const double cpu_capture = self_cpu() - cpu_start;
  const auto save_began = Clock::now();
  m.stopandsave(wav.data());
  const double save_ms = ms_since(save_began);
  const long rss_end = rss_kib();
  const auto wav_bytes = std::filesystem::file_size(wav);

  // Takes of a given length: saved length against the time asked, STOPANDSAVE against cp + sync.
  std::vector<double> takes;
  for (int i = 2; i < argc; ++i) takes.push_back(std::atof(argv[i]));
  if (takes.empty()) takes = {1, 3, 60};
  struct TakeResult {
    double asked_s, saved_s, save_ms, copy_ms;
    int channels, rate, bits;
    std::uintmax_t bytes;
  };
  std::vector<TakeResult> take_results;
  for (const double take : takes) {
    const bool low = take >= 300;
    const int channels = low ? 1 : 2, rate = low ? 8000 : 44100, bits = 16;
    m.recordinit(channels, static_cast<std::uint32_t>(rate), bits);
    m.startrecord();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(take));
    const double asked = ms_since(started) / 1000;
    const auto t = Clock::now();
    errno = 0;
    m.stopandsave(wav.data());
    const double save_ms_take = ms_since(t);
    if (errno != 0) std::fprintf(stderr, "STOPANDSAVE: errno %d\n", errno);
    const std::uintmax_t bytes = std::filesystem::file_size(wav);
    const double saved = static_cast<double>(bytes - 44) / (channels * bits / 8 * rate);
    const auto c = Clock::now();
    if (std::system(("cp '" + wav + "' '" + dir + "/copy.wav' && sync").c_str()) != 0)
      std::fprintf(stderr, "copying %s failed\n", wav.c_str());
    const double copy_ms = ms_since(c);
    std::filesystem::remove(dir + "/copy.wav");
    take_results.push_back({asked, saved, save_ms_take, copy_ms, channels, rate, bits, bytes});
  }
  // A server that stops answering (SIGSTOP) 1 s into a take, 1.2 s before the commands: how long
  // each is held, and its errno.
  struct Held {
    const char* what;
    double ms;
    int error;
  };
  std::vector<Held> held;
  const auto hold = [&](const char* what, auto call) {
    const auto t = Clock::now();
    errno = 0;
    call();
    held.push_back({what, ms_since(t), errno});
  };
  m.recordinit(2, 44100, 16);
  m.startrecord();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kill(server, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  hold("STARTRECORD", [&] { m.startrecord(); });
  hold("STOPANDSAVE", [&] { m.stopandsave(wav.data()); });
  hold("STOPANDSAVE again", [&] { m.stopandsave(wav.data()); });
  hold("RECORDINIT", [&] { m.recordinit(2, 44100, 16); });
  kill(server, SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  m.recordinit(2, 44100, 16);
  m.startrecord();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kill(server, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  hold("STOPANDSAVE mid-take", [&] { m.stopandsave(wav.data()); });
  hold("STOPANDSAVE again", [&] { m.stopandsave(wav.data()); });
  kill(server, SIGCONT);
  module.reset();

  // arecord on the same source for the same time.
  const std::string arecord_wav = dir + "/arecord.wav";
  const pid_t child = fork();
  if (child == 0) {
    const std::string d = std::to_string(seconds);
    execlp("arecord", "arecord", "-q", "-f", "S16_LE", "-r", "44100", "-c", "2", "-d", d.c_str(), "-t", "wav",
           arecord_wav.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage child_usage{};
  wait4(child, &status, 0, &child_usage);
  const double cpu_arecord = cpu_seconds(child_usage);

  std::printf("recorder benchmark, 2 ch 44100 Hz 16 bit from a private PulseAudio server, %d s capture\n",
              seconds);
  std::printf("  STARTRECORD returns in      min %.2f ms  median %.2f ms  max %.2f ms (20 runs)\n",
              starts.front(), starts[starts.size() / 2], starts.back());
  std::printf("  STOPANDSAVE of %d s (%.1f MB) %.1f ms\n", seconds, wav_bytes / 1e6, save_ms);
  std::printf("  CPU per minute of capture   module %.3f s   arecord %.3f s%s\n", cpu_capture * 60 / seconds,
              cpu_arecord * 60 / seconds,
              WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (arecord failed)");
  std::printf(
      "  resident memory             start %ld KiB  after %.0f s %ld KiB  peak %ld KiB  after save %ld KiB\n",
      rss_start, settle_ms / 1000, rss_settled, rss_peak, rss_end);

  for (const TakeResult& r : take_results) {
    std::printf(
        "  take %7.1f s (%d/%d/%d, %.1f MB): saved %+6.1f ms off   STOPANDSAVE %7.1f ms   cp+sync %7.1f ms\n",
        r.asked_s, r.channels, r.rate, r.bits, r.bytes / 1e6, (r.saved_s - r.asked_s) * 1000, r.save_ms,
        r.copy_ms);
  }

  std::printf("  frozen server (SIGSTOP), each command held for:\n");
  for (const Held& h : held) std::printf("    %-22s %7.1f ms   errno %d\n", h.what, h.ms, h.error);

  if (std::system(("'" + script + "' stop '" + dir + "/srv'").c_str()) != 0)
    std::fprintf(stderr, "stopping the audio server failed\n");
  std::filesystem::remove_all(dir);
  return 0;
}
