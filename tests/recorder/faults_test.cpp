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

// A save that fails (missing folder; a full disk, as /dev/full; a FIFO with no reader, which
// fails at once rather than wait for one) keeps the recording: capture stops there and a later
// save to a good path writes all of it.
TEST_F(RecorderFaults, FailedSaveKeepsTheRecordingForAGoodSave) {
  struct Case {
    const char* what;
    std::string path;
    int expected;
  };
  const std::string fifo = source.tmp.file("no-reader.pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {{"missing folder", source.tmp.file("missing/folder/out.wav"), ENOENT},
                        {"full disk", "/dev/full", ENOSPC},
                        {"FIFO with no reader", fifo, ENXIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioModule module;
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(800);
    EXPECT_EQ(module.stopandsave(c.path), c.expected);
    EXPECT_FALSE(std::filesystem::exists(source.tmp.file("missing")));
    sleep_ms(500);  // capture stopped at the failed save: this time is not recorded
    const std::string wav = source.tmp.file("rescued.wav");
    ASSERT_EQ(module.stopandsave(wav), 0);
    expect_pattern_recording(wav, kCd, source.pattern, 0.8);
    EXPECT_EQ(module.startrecord(), EBADF) << "the good save closes the device";
  }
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
// by themselves once the server goes on, and the module unloads safely after.
TEST_F(RecorderFaults, FrozenServerHoldsNoCommand) {
  constexpr double kNotHeldMs = 2000;  // a command on a frozen server returns within this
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

    // STOPANDSAVE straight away on a server frozen mid-take.
    ASSERT_TRUE(starts_recording(module, kCd));
    freeze();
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
               {"a 300-character name", source.tmp.file(std::string(300, 'n')), ENAMETOOLONG}};
  AudioModule module;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(starts_recording(module, kCd));
    sleep_ms(200);
    EXPECT_EQ(module.stopandsave(c.path), c.expected);
    EXPECT_EQ(module.wavtomp3(wav, c.path), c.expected);
  }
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

// The same limit (bash counts KiB) on a whole host, from its start: the host stays alive, STOPANDSAVE
// gives EFBIG for the spool that met the limit and writes the take kept under it, which cmdhost reports
// as a take cut short but saved: nothing is left to rescue.
TEST_F(RecorderFaults, HostUnderAFileSizeLimitStaysAliveAndSavesTheTakeCutShort) {
  const std::string command = std::string("ulimit -f 256 && exec '") + AUDIOCMD_CMDHOST +
                              "' -c 'RECORDINIT 2, 44100, 16' -c STARTRECORD -c 'WAIT 2500' -c "
                              "'STOPANDSAVE \"take.wav\"' '" +
                              AUDIOCMD_MODULE + "'";
  const ProcessResult host = run_process({"/bin/bash", "-c", command}, "", {}, source.tmp.path().string());
  EXPECT_EQ(host.exit_code, 1) << host.err;
  EXPECT_NE(host.err.find("EFBIG"), std::string::npos) << host.err;
  EXPECT_NE(host.err.find("the take was cut short"), std::string::npos) << host.err;
  for (const auto& entry : std::filesystem::directory_iterator(source.tmp.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("cmdhost-rescue-")) << host.err;
  }
  const Wav w = read_wav((source.tmp.path() / "take.wav").string());
  ASSERT_TRUE(w.ok) << w.problem;
  EXPECT_EQ(w.data.size(), 256u * 1024 - 44);
  EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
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
