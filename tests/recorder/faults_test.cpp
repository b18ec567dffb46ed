// SPDX-License-Identifier: MIT
// The recorder where recordings get lost: the server dying mid-capture, a save that fails, a second
// RECORDINIT, calls out of order, refused formats, the module unloaded or the host ending while
// capturing, and an audio server that comes up only after a first RECORDINIT failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

constexpr Format kCd{2, 44100, 16};
constexpr double kKillLossBound = 0.06;  // the latency (10 ms) and two periods

using RecorderFaults = PatternTest;

TEST_F(RecorderFaults, ServerKilledMidCaptureKeepsWhatWasCaptured) {
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  const auto started = std::chrono::steady_clock::now();
  sleep_ms(1000);
  const double killed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  source.server.kill_now();
  sleep_ms(600);  // nothing more can arrive
  // Starting again on a dead input fails and must not throw the recording away.
  EXPECT_EQ(module.startrecord(), EIO);
  // The save writes what was captured and says once that the recording is not complete; the
  // recording stays open, and the next save writes it again and closes it.
  const std::string wav = source.tmp.file("killed.wav");
  ASSERT_EQ(module.stopandsave(wav), EIO);
  expect_pattern_recording(wav, kCd, source.pattern, 1.0);
  // What the input had delivered when it died is kept: the audio of the last fragment or so
  // (the server's latency, a fragment, a period) is all that goes.
  const double lost = killed - static_cast<double>(read_wav(wav).data.size()) / (4 * 44100);
  std::printf("lost %.1f ms at the kill\n", lost * 1000);
  EXPECT_LT(lost, kKillLossBound);
  const std::string again = source.tmp.file("again.wav");
  ASSERT_EQ(module.stopandsave(again), 0);
  expect_pattern_recording(again, kCd, source.pattern, 1.0);
  EXPECT_EQ(module.startrecord(), EBADF) << "the good save closes the device";
}

// A host stalled as a whole (SIGSTOP of this process, from a child) while capturing, in the first
// half second (before the input's latency is known) and later. Nothing is lost while the audio
// server holds the audio for the client; past that (seconds at 2/384000/16, depending on the
// server's buffer) what did not fit is. Either way the take ends at the call and the save reports
// exactly what the pattern shows was lost: 0 for a take that holds the whole time it ran, EIO for
// one shorter by a loss. The pattern stays whole: the file plug-in numbers the frames it is given.
struct Stall {
  Format format;
  int at_ms;  // after STARTRECORD
  int stall_ms;
};
void PrintTo(const Stall& s, std::ostream* os) {
  *os << ::testing::PrintToString(s.format) << ", stalled " << s.stall_ms << " ms at " << s.at_ms << " ms";
}

using HostStall = PatternTestWithParam<Stall>;

TEST_P(HostStall, IsALossOnlyWhenAudioWasLost) {
  const Stall& c = GetParam();
  const Format& f = c.format;
  source.pattern = make_pattern(16u << 20);  // 10 s at the high rate
  write_file(source.raw(), source.pattern);
  const AudioModule module;
  ASSERT_TRUE(starts_recording(module, f));
  const auto started = std::chrono::steady_clock::now();
  const pid_t stopper = ::fork();
  ASSERT_GE(stopper, 0);
  if (stopper == 0) {
    ::usleep(static_cast<useconds_t>(c.at_ms) * 1000);
    ::kill(::getppid(), SIGSTOP);
    ::usleep(static_cast<useconds_t>(c.stall_ms) * 1000);
    ::kill(::getppid(), SIGCONT);
    ::_exit(0);
  }
  sleep_ms(c.at_ms + c.stall_ms + 1000);
  ASSERT_EQ(::waitpid(stopper, nullptr, 0), stopper);
  const auto called = std::chrono::steady_clock::now();
  const std::string wav = source.tmp.file("stalled.wav");
  const int saved = module.stopandsave(wav);
  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
  const double held =
      static_cast<double>(w.data.size()) / (f.rate * static_cast<double>(f.channels * f.bits / 8));
  expect_loss_as_reported(saved, seconds(started, called), held);
}

std::vector<Stall> stalls() {
  std::vector<Stall> rows;
  for (const int at : {0, 100, 500}) {
    for (const int stall : {500, 1000, 2000, 5000}) rows.push_back({kCd, at, stall});
  }
  // Where the server's buffer ends: 4.5 s at the high rate loses audio, or not (it depends on
  // the server); 1.5 s there, and 3 s at a low rate, lose nothing.
  rows.push_back({{2, 384000, 16}, 1000, 1500});
  rows.push_back({{2, 384000, 16}, 1000, 4500});
  rows.push_back({{1, 8000, 16}, 1000, 3000});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Stalls, HostStall, ::testing::ValuesIn(stalls()), [](const auto& info) {
  const Stall& s = info.param;
  return std::to_string(s.format.rate) + "Hz_" + std::to_string(s.stall_ms) + "ms_at_" +
         std::to_string(s.at_ms) + "ms";
});

// An input that delivers nothing for a while (its source suspended, as a device that sleeps): at
// the start, the take starts when its audio does and still ends at the call, holding only audio
// due by then; in the middle, the gap is audio lost, however short, and reported; over the call,
// the save waits for the audio due by the call no longer than its bound (250 ms) and reports what
// never came.
struct Silence {
  const char* what;
  int from_ms;  // after STARTRECORD; -1: from before it
  int for_ms;
  int save_at_ms;
};
void PrintTo(const Silence& s, std::ostream* os) {
  *os << s.what;
}

using SilentInput = PatternTestWithParam<Silence>;

TEST_P(SilentInput, TakeEndsAtTheCallAndHoldsOnlyWhatCame) {
  constexpr double kSaveBound = 0.75;  // the wait's 250 ms, the save itself, a loaded machine
  const Silence& c = GetParam();
  const AudioModule module;
  ASSERT_EQ(module.recordinit(kCd.channels, kCd.rate, kCd.bits), 0);
  if (c.from_ms < 0) {
    ASSERT_TRUE(source.server.suspend_pattern_source(true));
  }
  ASSERT_EQ(module.startrecord(), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto at = [&](int ms) { return started + std::chrono::milliseconds(ms); };
  // The input's audio starts once it is resumed: a take of it holds no more than the time since.
  auto audio_from = started;
  std::thread resumer;
  if (c.from_ms >= 0) {
    std::this_thread::sleep_until(at(c.from_ms));
    ASSERT_TRUE(source.server.suspend_pattern_source(true));
  }
  const auto resume_at = at(std::max(c.from_ms, 0) + c.for_ms);
  if (c.save_at_ms < std::max(c.from_ms, 0) + c.for_ms) {
    resumer = std::thread([&] {
      std::this_thread::sleep_until(resume_at);
      source.server.suspend_pattern_source(false);
    });
  } else {
    std::this_thread::sleep_until(resume_at);
    ASSERT_TRUE(source.server.suspend_pattern_source(false));
    if (c.from_ms < 0) audio_from = std::chrono::steady_clock::now();
  }
  std::this_thread::sleep_until(at(c.save_at_ms));
  const auto called = std::chrono::steady_clock::now();
  const std::string wav = source.tmp.file("silent.wav");
  const int saved = module.stopandsave(wav);
  const double took = seconds(called, std::chrono::steady_clock::now());
  if (resumer.joinable()) resumer.join();
  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
  EXPECT_LT(took, kSaveBound) << "the save waited past its bound for audio that did not come";
  const double held = static_cast<double>(w.data.size()) / (4 * 44100);
  expect_loss_as_reported(saved, seconds(audio_from, called), held);
  if (c.from_ms >= 0) {
    EXPECT_EQ(saved, EIO) << "audio due in the take never came";
  }
}

const Silence kSilences[] = {
    {"silent_for_its_first_100_ms", -1, 100, 1500},
    {"silent_for_its_first_200_ms", -1, 200, 1500},
    {"silent_for_its_first_400_ms", -1, 400, 1500},
    // A gap of 30 ms (the source's blocks make it up to 50 ms) 1 s in.
    {"silent_30_ms_mid_take", 1000, 30, 2000},
    // Silent from 100 ms before the call to 900 ms after it.
    {"silent_over_the_call", 1400, 1000, 1500},
};

INSTANTIATE_TEST_SUITE_P(Silences, SilentInput, ::testing::ValuesIn(kSilences),
                         [](const auto& info) { return std::string(info.param.what); });

// The recorder's spool as this process's descriptor, /proc/self/fd/N; empty when none is open.
std::string spool_descriptor(const PatternSource& source) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind(source.spool_dir() + "/", 0) == 0) return fd.path().string();
  }
  return "";
}

// A save that fails (missing folder; a full disk, as /dev/full; a FIFO with no reader, which
// fails at once rather than wait for one; the recorder's own spool named as a descriptor) keeps
// the recording: capture stops there and a later save to a good path writes all of it.
TEST_F(RecorderFaults, FailedSaveKeepsTheRecordingForAGoodSave) {
  struct Case {
    const char* what;
    std::string path;  // empty: the spool's descriptor
    int expected;
  };
  const std::string fifo = source.tmp.file("no-reader.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {{"missing folder", source.tmp.file("missing/folder/out.wav"), ENOENT},
                        {"full disk", "/dev/full", ENOSPC},
                        {"FIFO with no reader", fifo, ENXIO},
                        {"the recorder's own spool", "", EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioModule module;
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(800);
    const std::string path = c.path.empty() ? spool_descriptor(source) : c.path;
    ASSERT_FALSE(path.empty()) << "no descriptor of the spool found";
    EXPECT_EQ(module.stopandsave(path), c.expected);
    EXPECT_FALSE(std::filesystem::exists(source.tmp.file("missing")));
    sleep_ms(500);  // capture stopped at the failed save: this time is not recorded
    const std::string wav = source.tmp.file("rescued.wav");
    ASSERT_EQ(module.stopandsave(wav), 0);
    expect_pattern_recording(wav, kCd, source.pattern, 0.8);
    EXPECT_EQ(module.startrecord(), EBADF) << "the good save closes the device";
  }
}

// The environment a program that is not ours (Python) needs to load the module when this test runs
// with the sanitizers (the asan preset): their runtime first, and no leak report of that program's.
std::vector<std::string> sanitizer_env() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t at = line.find('/');
    if (at != std::string::npos && line.find("/libasan.so", at) != std::string::npos)
      return {"LD_PRELOAD=" + line.substr(at), "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  }
  return {};
}

// Milliseconds `call` takes.
template <typename Call>
double millis(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// An audio server that stops answering (SIGSTOP) during a take holds no command until its own
// timeout (a minute): each returns within its budget of 1.5 s. What was captured before is saved,
// with EIO once as the recording is not complete; RECORDINIT on the frozen server fails with
// ETIMEDOUT and leaves the take open for its save. The threads left inside the audio library end
// by themselves once the server goes on, and the module unloads safely after. A save to a path that
// cannot be opened does not wait for the server at all.
TEST_F(RecorderFaults, FrozenServerHoldsNoCommand) {
  constexpr double kNotHeldMs = 2000;  // a command on a frozen server returns within this
  constexpr double kAtOnceMs = 1000;   // less than the budget: no wait for the server at all
  const int threads_before = thread_count();
  const auto freeze = [&] {
    sleep_ms(1000);
    ASSERT_EQ(::kill(source.server.pid(), SIGSTOP), 0);
    sleep_ms(1200);
  };
  {
    AudioModule module;
    // STARTRECORD first: it waits for the capture to end, which the frozen server never lets be.
    ASSERT_TRUE(starts_recording(module, kCd));
    freeze();
    int result = 0;
    EXPECT_LT(millis([&] { result = module.startrecord(); }), kNotHeldMs);
    EXPECT_EQ(result, ETIMEDOUT);
    const std::string first = source.tmp.file("frozen-1.wav");
    EXPECT_LT(millis([&] { result = module.stopandsave(first); }), kNotHeldMs);
    EXPECT_EQ(result, EIO) << "the recording is not complete";
    expect_pattern_recording(first, kCd, source.pattern, 1.0);
    const std::string again = source.tmp.file("frozen-1-again.wav");
    EXPECT_LT(millis([&] { result = module.stopandsave(again); }), kNotHeldMs);
    EXPECT_EQ(result, 0);
    expect_pattern_recording(again, kCd, source.pattern, 1.0);
    EXPECT_LT(millis([&] { result = module.recordinit(kCd.channels, kCd.rate, kCd.bits); }), kNotHeldMs);
    EXPECT_EQ(result, ETIMEDOUT);
    ASSERT_EQ(::kill(source.server.pid(), SIGCONT), 0);

    // RECORDINIT on a server frozen mid-take: the take stays, and is saved afterwards.
    ASSERT_TRUE(starts_recording(module, kCd));
    freeze();
    EXPECT_LT(millis([&] { result = module.recordinit(1, 8000, 16); }), kNotHeldMs);
    EXPECT_EQ(result, ETIMEDOUT);
    const std::string kept = source.tmp.file("frozen-kept.wav");
    EXPECT_LT(millis([&] { result = module.stopandsave(kept); }), kNotHeldMs);
    EXPECT_EQ(result, EIO) << "the recording is not complete";
    expect_pattern_recording(kept, kCd, source.pattern, 1.0);
    EXPECT_LT(millis([&] { result = module.stopandsave(kept); }), kNotHeldMs);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(::kill(source.server.pid(), SIGCONT), 0);

    // STOPANDSAVE straight away on a server frozen mid-take: to a path that cannot be opened, it
    // fails at once, before any wait for the server; then to a good one.
    ASSERT_TRUE(starts_recording(module, kCd));
    freeze();
    EXPECT_LT(millis([&] { result = module.stopandsave(source.tmp.file("missing/take.wav")); }), kAtOnceMs);
    EXPECT_EQ(result, ENOENT);
    const std::string second = source.tmp.file("frozen-2.wav");
    EXPECT_LT(millis([&] { result = module.stopandsave(second); }), kNotHeldMs);
    EXPECT_EQ(result, EIO) << "the recording is not complete";
    EXPECT_TRUE(read_wav(second).ok);
    EXPECT_LT(millis([&] { result = module.stopandsave(second); }), kNotHeldMs);
    EXPECT_EQ(result, 0);
  }  // unloaded while threads may still be inside the audio library
  source.server.kill_now();
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }, 10000))
      << thread_count() << " threads";
}

// A host that ends with a take open on a frozen server waits for it no longer than a command: one
// that calls exit(), and one that calls the module's Destructor and then unloads it (here a Python
// host of the module, through ctypes). The audio thread left inside the audio library keeps the
// module in memory until the process ends.
TEST_F(RecorderFaults, HostEndingWithATakeOpenOnAFrozenServerWaitsABudgetAtMost) {
  constexpr double kBudgetMs = 3500;  // the 1.5 s budget and the time the process takes to end
  const struct {
    const char* what;
    const char* ending;  // Python, before the end of the script
  } cases[] = {{"exit()", ""},
               {"Destructor, then dlclose", "m._Z10Destructorv()\n_ctypes.dlclose(m._handle)\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string recording = source.tmp.file("recording"), frozen = source.tmp.file("frozen");
    std::filesystem::remove(recording);
    std::filesystem::remove(frozen);
    const std::string script = std::string(
                                   "import _ctypes, ctypes, os, sys, time\n"
                                   "m = ctypes.CDLL(sys.argv[1], use_errno=True)\n"
                                   "m._Z10recordinitiji(2, 44100, 16)\n"
                                   "if ctypes.get_errno() != 0: sys.exit(3)\n"
                                   "m._Z11startrecordv()\n"
                                   "if ctypes.get_errno() != 0: sys.exit(4)\n"
                                   "open(sys.argv[2], 'w').close()\n"
                                   "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n") +
                               c.ending;
    Child host({"python3", "-c", script, AUDIOCMD_MODULE, recording, frozen}, "", sanitizer_env());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(recording); }, 10000)) << host.wait().err;
    sleep_ms(500);
    ASSERT_EQ(::kill(source.server.pid(), SIGSTOP), 0);
    sleep_ms(500);
    write_file(frozen, "");
    const auto start = std::chrono::steady_clock::now();
    siginfo_t info{};
    const bool ended = eventually(
        [&] {
          info.si_pid = 0;
          return ::waitid(P_PID, static_cast<id_t>(host.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == host.pid();
        },
        10000);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(::kill(source.server.pid(), SIGCONT), 0);
    EXPECT_TRUE(ended) << "the host's end waits for the frozen server";
    EXPECT_LT(ms, kBudgetMs);
    const ProcessResult r = host.wait();
    EXPECT_EQ(r.exit_code, 0) << "3: RECORDINIT, 4: STARTRECORD failed; " << r.err;
  }
}

// One fault, one errno: a save and a conversion that meet the same destination report the same
// errno, the one the file system gave.
TEST_F(RecorderFaults, SaveAndConversionReportOneErrnoForOneDestination) {
  const std::string wav = source.tmp.file("tone.wav");
  write_file(wav, make_wav(WavLayout{}, make_tone(4410, 44100, {440, 660})));
  const struct {
    const char* what;
    std::string path;
    int expected;
  } cases[] = {{"a folder", source.tmp.path().string(), EISDIR},
               {"a full disk", "/dev/full", ENOSPC},
               {"a 300-character name", source.tmp.file(std::string(300, 'n')), ENAMETOOLONG},
               {"a block device", "", EINVAL}};
  // A block device is never written: one over an image file, where a write would show.
  const LoopDevice disk(source.tmp.file("disk.img"), 1 << 20);
  AudioModule module;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path.empty() ? disk.device : c.path;
    if (path.empty()) {
      if (::geteuid() == 0) ADD_FAILURE() << "no loop device could be attached (losetup)";
      continue;  // no block device to try without root
    }
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(200);
    EXPECT_EQ(module.stopandsave(path), c.expected);
    EXPECT_EQ(module.wavtomp3(wav, path), c.expected);
  }
  EXPECT_EQ(read_file(disk.image), std::vector<std::uint8_t>(1 << 20, 0)) << "the block device was written";
}

// A spool that cannot be written (here a file size limit on this process, with SIGXFSZ left at
// its default action, which would end the process) ends the capture early. The save still writes
// everything kept and reports why the recording was cut short (EFBIG); a second save of it
// succeeds. The WAV goes to a FIFO, which the limit does not cover.
TEST_F(RecorderFaults, SpoolPastTheFileSizeLimitIsEfbigAtTheSave) {
  const std::string fifo = source.tmp.file("wav.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // A write end of our own, so that the reader sees the end only once we close it.
  const int keeper = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(keeper, 0);
  ::fcntl(reader, F_SETFL, 0);
  std::vector<std::uint8_t> received;
  std::thread drain([&] {
    std::uint8_t buf[65536];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
  });

  AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  // The limit comes once the audio client's shared memory is set up, which it would refuse.
  constexpr rlim_t kLimit = 256 * 1024;  // 1.5 s of CD audio
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  sleep_ms(2500);
  EXPECT_EQ(module.stopandsave(fifo), EFBIG) << "a recording cut short is not reported as complete";
  ::setrlimit(RLIMIT_FSIZE, &saved);
  const std::string wav = source.tmp.file("again.wav");
  EXPECT_EQ(module.stopandsave(wav), 0) << "the kept recording saves again";
  ::close(keeper);
  drain.join();
  ::close(reader);

  const std::string piped = source.tmp.file("piped.wav");
  std::ofstream(piped, std::ios::binary)
      .write(reinterpret_cast<const char*>(received.data()), static_cast<std::streamsize>(received.size()));
  for (const std::string& path : {piped, wav}) {
    SCOPED_TRACE(path);
    const Wav w = read_wav(path);
    ASSERT_TRUE(w.ok) << w.problem;
    // The spool keeps room for the header: its audio and the WAV of it fit the same limit.
    EXPECT_EQ(w.data.size(), kLimit - 44) << "every byte the spool holds is kept, the last write's too";
    EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
  }
}

// The same limit (bash counts KiB) on a whole host, from its start: the host stays alive, and the
// take kept under the limit is saved once, whole as far as the spool took it. A STOPANDSAVE gives
// EFBIG for the spool that met the limit and writes the take, which cmdhost reports as a take cut
// short but saved: nothing is left to rescue. A script that ends without one has its take rescued
// once, to the file cmdhost names (the save's EFBIG with the WAV written is a take saved).
TEST_F(RecorderFaults, HostUnderAFileSizeLimitStaysAliveAndSavesTheTakeOnce) {
  const struct {
    const char* what;
    const char* save;  // the script's last line
    const char* said;
  } cases[] = {{"saved by the script", "-c 'STOPANDSAVE \"take.wav\"'", "the take was cut short"},
               {"rescued", "", "; it is saved in "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir folder{"limited", source.tmp.path().c_str()};
    const std::string command = std::string("ulimit -f 256 && exec '") + AUDIOCMD_CMDHOST +
                                "' -c 'RECORDINIT 2, 44100, 16' -c STARTRECORD -c 'WAIT 2500' " + c.save +
                                " '" + AUDIOCMD_MODULE + "'";
    // $HOME, the rescue's next folder, is the same folder: a second rescue would land beside the first.
    const ProcessResult host = run_process({"/bin/bash", "-c", command}, "",
                                           {"HOME=" + folder.path().string()}, folder.path().string());
    EXPECT_EQ(host.exit_code, 1) << host.err;
    EXPECT_NE(host.err.find(c.said), std::string::npos) << host.err;
    const std::vector<std::string> files = folder.entries();
    ASSERT_EQ(files.size(), 1u) << "one file, saved once: " << host.err;
    EXPECT_NE(host.err.find(files[0] + "\""), std::string::npos) << "named: " << host.err;
    const Wav w = read_wav(folder.file(files[0]));
    ASSERT_TRUE(w.ok) << w.problem;
    EXPECT_EQ(w.data.size(), 256u * 1024 - 44);
    EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
  }
}

// A file size limit lowered during the take, below what the spool already holds: the WAV fits the
// limit, cut there in whole frames, and the first save says the take is cut (EFBIG, once), whether
// the spool becomes the file (the same file system) or is copied (another: /dev/shm). The second
// save, under the same limit, writes the same and succeeds.
TEST_F(RecorderFaults, LimitLoweredDuringTheTakeCutsTheWavToFitIt) {
  const TempDir elsewhere{"rec-shm", "/dev/shm"};
  constexpr rlim_t kLimit = 256 * 1024 + 3;  // not a whole frame after the header
  for (const std::filesystem::path& folder : {source.tmp.path(), elsewhere.path()}) {
    SCOPED_TRACE(folder.string());
    AudioModule module;
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(2500);  // 430 KiB spooled
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string first = (folder / "first.wav").string(), second = (folder / "second.wav").string();
    const int cut = module.stopandsave(first);
    const int again = module.stopandsave(second);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(cut, EFBIG) << "a take cut to the limit is not reported as whole";
    EXPECT_EQ(again, 0) << "reported once";
    for (const std::string& path : {first, second}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(std::filesystem::file_size(path), (kLimit - 44) / 4 * 4 + 44);
      const Wav w = read_wav(path);
      ASSERT_TRUE(w.ok) << w.problem;
      EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
    }
  }
}

// A destination whose disk fills during the copy of the take (a 128 KiB file system of the host's
// own, in a mount namespace) is ENOSPC, as the kernel's copy reported it, not EIO; the take is
// kept, and the host's rescue saves it whole in its current folder.
TEST_F(RecorderFaults, DiskFullDuringTheSavesCopyIsEnospc) {
  const std::string command = std::string("mkdir full && mount -t tmpfs -o size=128k none full && exec '") +
                              AUDIOCMD_CMDHOST +
                              "' -c 'RECORDINIT 2, 44100, 16' -c STARTRECORD -c 'WAIT 1500' -c "
                              "'STOPANDSAVE \"full/take.wav\"' '" +
                              AUDIOCMD_MODULE + "'";
  const ProcessResult host =
      run_process({"unshare", "-rm", "/bin/bash", "-c", command}, "", {}, source.tmp.path().string());
  EXPECT_EQ(host.exit_code, 1) << host.err;
  EXPECT_NE(host.err.find("(ENOSPC)"), std::string::npos) << host.err;
  std::vector<std::string> rescued;
  for (const auto& entry : std::filesystem::directory_iterator(source.tmp.path())) {
    if (entry.path().filename().string().starts_with("cmdhost-rescue-")) rescued.push_back(entry.path());
  }
  ASSERT_EQ(rescued.size(), 1u) << host.err;
  expect_pattern_recording(rescued[0], kCd, source.pattern, 1.5);
}

TEST_F(RecorderFaults, SecondRecordInitClosesTheFirstDevice) {
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, Format{1, 8000, 8}));
  sleep_ms(300);
  EXPECT_EQ(source.server.capture_streams(), 1);
  ASSERT_EQ(module.recordinit(kCd.channels, kCd.rate, kCd.bits), 0);
  // The first device releases the input once the command has returned.
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 1; }))
      << "the first device still holds the input";
  ASSERT_EQ(module.startrecord(), 0);
  sleep_ms(1000);
  const std::string wav = source.tmp.file("second.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  // The second device reads the pattern from its start again and records in its own format.
  expect_pattern_recording(wav, kCd, source.pattern, 1.0);
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 0; }));
}

TEST_F(RecorderFaults, CallsOutOfOrderReportEbadfAndChangeNothing) {
  AudioModule module;
  const std::string wav = source.tmp.file("early.wav");
  EXPECT_EQ(module.startrecord(), EBADF);
  EXPECT_EQ(module.stopandsave(wav), EBADF);
  EXPECT_FALSE(std::filesystem::exists(wav));

  // STOPANDSAVE straight after RECORDINIT saves an empty recording and closes the device.
  ASSERT_EQ(module.recordinit(kCd.channels, kCd.rate, kCd.bits), 0);
  ASSERT_EQ(module.stopandsave(wav), 0);
  const Wav empty = read_wav(wav);
  ASSERT_TRUE(empty.ok) << empty.problem;
  EXPECT_EQ(empty.channels, 2);
  EXPECT_EQ(empty.rate, 44100u);
  EXPECT_TRUE(empty.data.empty());

  EXPECT_EQ(module.startrecord(), EBADF);
  EXPECT_EQ(module.stopandsave(source.tmp.file("late.wav")), EBADF);
  EXPECT_FALSE(std::filesystem::exists(source.tmp.file("late.wav")));
}

// A second STARTRECORD records from position 0 again, overwriting: only the second capture is saved.
TEST_F(RecorderFaults, SecondStartRecordStartsOver) {
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  sleep_ms(700);
  ASSERT_EQ(module.startrecord(), 0);
  sleep_ms(700);
  const std::string wav = source.tmp.file("restarted.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  const Wav w = read_wav(wav);
  ASSERT_TRUE(w.ok) << w.problem;
  const double seconds = static_cast<double>(w.data.size()) / (4 * 44100);
  EXPECT_GT(seconds, 0.4);
  EXPECT_LT(seconds, 1.05);
  // The input goes on through the pattern: the second take is the part that follows the first
  // one, whole and in order, and nothing of the first take's start.
  ASSERT_GE(w.data.size(), 64u);
  const auto at =
      std::search(source.pattern.begin(), source.pattern.end(), w.data.begin(), w.data.begin() + 64);
  ASSERT_NE(at, source.pattern.end()) << "not the fed pattern";
  const auto offset = static_cast<std::size_t>(at - source.pattern.begin());
  EXPECT_GT(offset, std::size_t{4 * 44100} * 4 / 10) << "the first take was saved";
  ASSERT_LE(offset + w.data.size(), source.pattern.size());
  EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), at)) << "the second take is not whole";
}

// A format no WAV recording can have is refused at RECORDINIT before anything reaches the device:
// the recording opened earlier goes on capturing, and its save holds the whole take.
TEST_F(RecorderFaults, ImpossibleFormatLeavesTheEarlierRecordingCapturing) {
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  const Format impossible[] = {
      {65538, 44100, 16}, {2, 44100, 65552}, {0, 44100, 16}, {2, 0, 16}, {1, 8000, 12}};
  for (const Format& f : impossible) {
    SCOPED_TRACE(::testing::PrintToString(f));
    EXPECT_EQ(module.recordinit(f.channels, f.rate, f.bits), EINVAL);
  }
  EXPECT_EQ(source.server.capture_streams(), 1) << "the earlier recording lost its input";
  sleep_ms(1000);
  const std::string wav = source.tmp.file("kept.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  expect_pattern_recording(wav, kCd, source.pattern, 1.0);
}

// A possible format that the input cannot deliver (more channels or a higher rate than the audio
// server takes) is refused at RECORDINIT with EINVAL as an impossible one is, and likewise leaves
// the earlier recording capturing; with none open, none is open after it.
TEST_F(RecorderFaults, FormatsTheInputRefusesLeaveTheEarlierRecordingCapturing) {
  AudioModule module;
  const Format refused[] = {{33, 44100, 16}, {2, 768000, 16}};
  for (const Format& f : refused) {
    SCOPED_TRACE(::testing::PrintToString(f));
    EXPECT_EQ(module.recordinit(f.channels, f.rate, f.bits), EINVAL);
  }
  EXPECT_EQ(module.stopandsave(source.tmp.file("none.wav")), EBADF);
  ASSERT_TRUE(starts_recording(module, kCd));
  for (const Format& f : refused) {
    SCOPED_TRACE(::testing::PrintToString(f));
    EXPECT_EQ(module.recordinit(f.channels, f.rate, f.bits), EINVAL);
  }
  // The refused recording releases its input once the command has returned; the earlier one
  // keeps its own.
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 1; }));
  sleep_ms(1000);
  const std::string wav = source.tmp.file("kept.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  expect_pattern_recording(wav, kCd, source.pattern, 1.0);
}

TEST_F(RecorderFaults, ModuleUnloadedWhileCapturingEndsCaptureCleanly) {
  const int threads_before = thread_count();
  {
    AudioModule module;
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(300);
    EXPECT_GT(thread_count(), threads_before);
  }  // dlclose while capturing
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; })) << thread_count() << " threads";
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 0; }));
  EXPECT_TRUE(source.spool_dir_empty());

  // A fresh load records again.
  const AudioModule again;
  ASSERT_TRUE(records(again, kCd, 500, source.tmp.file("again.wav")));
  EXPECT_TRUE(read_wav(source.tmp.file("again.wav")).ok);
}

// Both ways a host ends: cmdhost unloading the module at the end of its script, and a process
// calling exit() with the module still loaded and capturing.
TEST_F(RecorderFaults, HostEndingWhileCapturingLeavesNothingBehind) {
  // cmdhost saves the take its script left unsaved to a new file in its current folder before it
  // unloads the module, and exits 1 for the unfinished script.
  const ProcessResult host = run_process({AUDIOCMD_CMDHOST, "-c", "RECORDINIT 2, 44100, 16", "-c",
                                          "STARTRECORD", "-c", "WAIT 300", AUDIOCMD_MODULE},
                                         "", {}, source.tmp.path().string());
  EXPECT_EQ(host.exit_code, 1) << host.err;
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 0; }));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static AudioModule* module = new AudioModule;  // never unloaded; reachable for the leak checker
    const bool ok = module->recordinit(kCd.channels, kCd.rate, kCd.bits) == 0 && module->startrecord() == 0;
    sleep_ms(300);
    std::exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(eventually([&] { return source.server.capture_streams() == 0; }));
  EXPECT_TRUE(source.spool_dir_empty());
}

// A server killed while RECORDINIT opens the input and sets its format: the command says the
// input is gone (ENODEV, EIO), never that the format was refused (EINVAL); or it finished first.
// The earlier take is kept whichever way it went.
TEST_F(RecorderFaults, ServerKilledDuringRecordInitIsNoRefusedFormat) {
  const AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  for (int delay_us = 0; delay_us <= 6000; delay_us += 300) {  // a RECORDINIT takes about 4 ms
    SCOPED_TRACE("killed after " + std::to_string(delay_us) + " us");
    if (source.server.pid() == 0) {
      ASSERT_TRUE(source.server.start());
    }
    std::thread killer([&] {
      ::usleep(static_cast<useconds_t>(delay_us));
      source.server.kill_now();
    });
    const int result = module.recordinit(kCd.channels, kCd.rate, kCd.bits);
    killer.join();
    EXPECT_TRUE(result == 0 || result == ENODEV || result == EIO) << "errno " << result;
  }
  const std::string wav = source.tmp.file("kept.wav");
  const int saved = module.stopandsave(wav);
  EXPECT_TRUE(saved == 0 || saved == EIO) << "errno " << saved;
  EXPECT_TRUE(read_wav(wav).ok);
}

// ALSA caches its configuration per process; the first RECORDINIT with no server answering must
// not leave "default" broken once the server is up. The failure is reported through errno only:
// nothing of ALSA's own diagnostics reaches the host's stderr.
TEST(LateAudioServer, RecordInitSucceedsOnceTheServerIsUp) {
  TempDir tmp{"rec-test"};
  AudioServer server{tmp.file("srv")};
  use_server_as_default(server);
  AudioModule module;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(module.recordinit(kCd.channels, kCd.rate, kCd.bits), ENODEV);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(module.startrecord(), EBADF);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(records(module, kCd, 500, tmp.file("late-server.wav")));
  const Wav wav = read_wav(tmp.file("late-server.wav"));
  ASSERT_TRUE(wav.ok) << wav.problem;
  EXPECT_GT(wav.data.size(), 44100u * 4 / 4);
}

}  // namespace
}  // namespace audiocmd::test
