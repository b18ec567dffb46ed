// SPDX-License-Identifier: MIT
// Recorder benchmark: prints figures, asserts nothing.
//
//   recorder_bench [PART...]     PART: cpu takes loss save frozen (default: all of them);
//                                cpu=C/R/B measures that format alone
//
// Against a private PulseAudio server (scripts/audio-server.sh; ALSA "default" -> its 440 Hz
// sine through the pulse plug-in, as on a desktop):
//   cpu     CPU time of a 10 s take, from STARTRECORD to the end of STOPANDSAVE (every thread of
//           the process), against `arecord` writing the same take to a WAV file, in turns, four
//           rounds per format (2/44100/16 and 8/96000/24), arecord with its own periods (125 ms)
//           and with the module's (25 ms); the median of the ratios, also with arecord's own start
//           and end taken out (an arecord of one sample); and resident memory during the module's
//           takes.
//   takes   the take's end: saved length less the time from STARTRECORD's return to the
//           STOPANDSAVE call, per format (2/44100/16, 2/48000/24) and length (1 s x 20, 5 s x 6,
//           30 s x 3): min, median, max.
//   loss    the host stalled as a whole (SIGSTOP from a child) for 3.5 to 5 s at 2/384000/16,
//           where the server holds about 4 s: audio lost (time run less length saved) against
//           what STOPANDSAVE reported.
//   save    STOPANDSAVE of takes of 1 s, 60 s and 10 min (2/44100/16), and `cp` + `sync` of
//           the same bytes on the same disk right after each.
//   frozen  the server stopped (SIGSTOP) during a take: how long each command is held.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/module_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
using audiocmd::test::AudioModule;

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

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Format {
  int channels;
  std::uint32_t rate;
  int bits;
  std::size_t bytes_per_second() const {
    return std::size_t{rate} * static_cast<std::size_t>(channels * bits / 8);
  }
};

double seconds_in(const std::string& wav, const Format& f) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(wav, ec);
  return ec || size < 44 ? 0 : static_cast<double>(size - 44) / static_cast<double>(f.bytes_per_second());
}

class Bench {
 public:
  Bench(std::string dir, pid_t server) : dir_(std::move(dir)), server_(server), wav_(dir_ + "/bench.wav") {
    module_.emplace(AUDIOCMD_MODULE);
  }

  // A take of `seconds` in format `f`: the saved length less the time from STARTRECORD's return
  // to the call, and how long the STOPANDSAVE took.
  struct Take {
    double error_ms, save_ms;
    int error;
  };
  Take take(const Format& f, double seconds) {
    m().recordinit(f.channels, f.rate, f.bits);
    m().startrecord();
    const auto started = Clock::now();
    sleep_s(seconds);
    const double asked = ms_since(started) / 1000;
    const auto t = Clock::now();
    const int e = m().stopandsave(wav_);
    const double save_ms = ms_since(t);
    return {(seconds_in(wav_, f) - asked) * 1000, save_ms, e};
  }

  void cpu(const std::vector<Format>& formats) {
    constexpr double kSeconds = 10;
    constexpr int kPairs = 4;
    for (const Format f : formats) {
      std::vector<double> ratios, ratios_25, ratios_run, module_cpu, arecord_cpu, arecord_25_cpu, startup_cpu,
          running_cpu;
      long rss_peak = 0;
      for (int pair = 0; pair < kPairs; ++pair) {
        m().recordinit(f.channels, f.rate, f.bits);
        const double before = self_cpu();
        m().startrecord();
        for (int i = 0; i < kSeconds * 2; ++i) {
          sleep_s(0.5);
          rss_peak = std::max(rss_peak, rss_kib());
        }
        m().stopandsave(wav_);
        const double mine = self_cpu() - before;
        const double theirs = arecord(f, kSeconds, false);
        const double theirs_25 = arecord(f, kSeconds, true);
        // arecord's own start and end (the module's RECORDINIT is outside its figure): one sample.
        const double startup = arecord(f, 0, true);
        module_cpu.push_back(mine);
        arecord_cpu.push_back(theirs);
        arecord_25_cpu.push_back(theirs_25);
        startup_cpu.push_back(startup);
        running_cpu.push_back(theirs_25 - startup);
        ratios.push_back(theirs > 0 ? mine / theirs : 0);
        ratios_25.push_back(theirs_25 > 0 ? mine / theirs_25 : 0);
        ratios_run.push_back(theirs_25 > startup ? mine / (theirs_25 - startup) : 0);
      }
      std::printf("cpu %d/%u/%d, %.0f s takes, %d rounds: module median %.3f s; resident peak %ld KiB\n",
                  f.channels, f.rate, f.bits, kSeconds, kPairs, median(module_cpu), rss_peak);
      const auto ratio_line = [](const char* what, double cpu, const std::vector<double>& r) {
        std::printf("  %-32s median %.3f s, module / arecord", what, cpu);
        for (const double x : r) std::printf(" %.2f", x);
        std::printf(" (median %.2f)\n", median(r));
      };
      ratio_line("arecord (periods of 125 ms)", median(arecord_cpu), ratios);
      ratio_line("arecord --period-time=25000", median(arecord_25_cpu), ratios_25);
      std::printf("  arecord's start and end (one sample) median %.3f s; without them:\n",
                  median(startup_cpu));
      ratio_line("arecord --period-time=25000", median(running_cpu), ratios_run);
    }
  }

  void takes() {
    const struct {
      double seconds;
      int count;
    } lengths[] = {{1, 20}, {5, 6}, {30, 3}};
    for (const Format f : {Format{2, 44100, 16}, Format{2, 48000, 24}}) {
      for (const auto& l : lengths) {
        std::vector<double> errors;
        int failed = 0;
        for (int i = 0; i < l.count; ++i) {
          const Take t = take(f, l.seconds);
          failed += t.error != 0;
          errors.push_back(t.error_ms);
        }
        std::sort(errors.begin(), errors.end());
        std::printf(
            "take end %d/%u/%d, %4.0f s x %2d: saved less asked  min %+6.2f  median %+6.2f  max %+6.2f "
            "ms%s\n",
            f.channels, f.rate, f.bits, l.seconds, l.count, errors.front(), median(errors), errors.back(),
            failed ? "  (some saves failed)" : "");
      }
    }
  }

  void loss() {
    const Format f{2, 384000, 16};
    for (const int stall_ms : {3500, 4000, 4200, 4250, 4300, 4350, 4400, 4600, 5000}) {
      m().recordinit(f.channels, f.rate, f.bits);
      m().startrecord();
      const auto started = Clock::now();
      const pid_t stopper = fork();
      if (stopper == 0) {
        usleep(1000 * 1000);
        kill(getppid(), SIGSTOP);
        usleep(static_cast<useconds_t>(stall_ms) * 1000);
        kill(getppid(), SIGCONT);
        _exit(0);
      }
      sleep_s(2.0 + stall_ms / 1000.0);
      waitpid(stopper, nullptr, 0);
      const double asked = ms_since(started) / 1000;
      const int e = m().stopandsave(wav_);
      std::printf("loss %d/%u/%d, host stalled %d ms: lost %7.1f ms, STOPANDSAVE errno %d%s\n", f.channels,
                  f.rate, f.bits, stall_ms, (asked - seconds_in(wav_, f)) * 1000, e,
                  e == EIO ? " (EIO: loss reported)" : "");
      if (e != 0) m().stopandsave(wav_);
    }
  }

  void save() {
    const Format f{2, 44100, 16};
    for (const double seconds : {1.0, 60.0, 600.0}) {
      const Take t = take(f, seconds);
      const std::string copy = dir_ + "/copy.wav";
      const auto c = Clock::now();
      const int rc = std::system(("cp '" + wav_ + "' '" + copy + "' && sync '" + copy + "'").c_str());
      const double copy_ms = ms_since(c);
      std::filesystem::remove(copy);
      std::printf("save %5.0f s take (%.1f MB): STOPANDSAVE %7.1f ms, cp + sync %7.1f ms%s, ratio %.2f\n",
                  seconds, seconds * f.bytes_per_second() / 1e6, t.save_ms, copy_ms,
                  rc == 0 ? "" : " (cp failed)", t.save_ms / copy_ms);
    }
  }

  void frozen() {
    struct Held {
      const char* what;
      double ms;
      int error;
    };
    std::vector<Held> held;
    const auto hold = [&](const char* what, auto call) {
      const auto t = Clock::now();
      const int e = call();
      held.push_back({what, ms_since(t), e});
    };
    const auto freeze_mid_take = [&] {
      m().recordinit(2, 44100, 16);
      m().startrecord();
      sleep_s(1.0);
      kill(server_, SIGSTOP);
      sleep_s(1.2);
    };
    freeze_mid_take();
    hold("RECORDINIT", [&] { return m().recordinit(2, 44100, 16); });
    hold("STOPANDSAVE", [&] { return m().stopandsave(wav_); });
    hold("STOPANDSAVE again", [&] { return m().stopandsave(wav_); });
    kill(server_, SIGCONT);
    sleep_s(0.5);
    freeze_mid_take();
    hold("STARTRECORD", [&] { return m().startrecord(); });
    hold("STOPANDSAVE", [&] { return m().stopandsave(wav_); });
    hold("STOPANDSAVE again", [&] { return m().stopandsave(wav_); });
    kill(server_, SIGCONT);
    sleep_s(0.5);
    std::printf("frozen server (SIGSTOP 1 s into a take, commands 1.2 s later), each command held for:\n");
    for (const Held& h : held) std::printf("  %-20s %7.1f ms   errno %d\n", h.what, h.ms, h.error);
  }

 private:
  const AudioModule& m() const { return *module_; }

  // CPU of `arecord` capturing `seconds` in format `f` from "default" to a WAV file, with its own
  // periods (125 ms) or with 25 ms ones as the module's; `seconds` 0: one sample, its start and end.
  double arecord(const Format& f, double seconds, bool short_periods) {
    const std::string out = dir_ + "/arecord.wav";
    const pid_t child = fork();
    if (child == 0) {
      const char* sample = f.bits == 16   ? "S16_LE"
                           : f.bits == 24 ? "S24_3LE"
                           : f.bits == 32 ? "S32_LE"
                                          : "U8";
      const std::string rate = std::to_string(f.rate), channels = std::to_string(f.channels);
      const std::string d = std::to_string(static_cast<int>(seconds));
      execlp("arecord", "arecord", "-q", "-f", sample, "-r", rate.c_str(), "-c", channels.c_str(),
             seconds > 0 ? "-d" : "-s", seconds > 0 ? d.c_str() : "1", "-t", "wav",
             short_periods ? "--period-time=25000" : "--period-time=125000", "--buffer-time=500000",
             out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::filesystem::remove(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpu_seconds(usage) : 0;
  }

  std::string dir_;
  pid_t server_;
  std::string wav_;
  std::optional<AudioModule> module_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"cpu", "takes", "loss", "save", "frozen"};
  // On disk, beside where the module's spool goes, so that the save and cp compare like with like.
  char dir_template[] = "/var/tmp/audiocmd-bench-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string script = AUDIOCMD_AUDIO_SERVER_SCRIPT;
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
  int status = 0;
  try {
    Bench bench(dir, server);
    for (const std::string& part : parts) {
      Format f{};
      if (part == "cpu") {
        bench.cpu({Format{2, 44100, 16}, Format{8, 96000, 24}});
      } else if (std::sscanf(part.c_str(), "cpu=%d/%u/%d", &f.channels, &f.rate, &f.bits) == 3) {
        bench.cpu({f});
      } else if (part == "takes") {
        bench.takes();
      } else if (part == "loss") {
        bench.loss();
      } else if (part == "save") {
        bench.save();
      } else if (part == "frozen") {
        bench.frozen();
      } else {
        std::fprintf(stderr, "unknown part %s\n", part.c_str());
        status = 2;
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (std::system(("'" + script + "' stop '" + dir + "/srv'").c_str()) != 0)
    std::fprintf(stderr, "stopping the audio server failed\n");
  std::filesystem::remove_all(dir);
  return status;
}
