// SPDX-License-Identifier: MIT
// WAVTOMP3 from several threads of one process: conversions run side by side and each writes what
// it writes alone, each thread reads its own outcome, long conversions together run no more encoder
// threads than the CPUs they may use, and a recorder command on another thread never waits for a
// conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/signals.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

constexpr Format kCd{2, 44100, 16};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Four different files converted at once, twice each, beside one that fails: every MP3 has the
// bytes the same file gets converted alone, and every thread sees its own errno.
TEST(ConcurrentConversions, GiveTheSerialBytesAndTheirOwnErrno) {
  TempDir dir("conv-threads");
  AudioModule module;
  WavLayout mono22, s24, flt;
  mono22.channels = 1, mono22.rate = 22050;
  s24.bits = 24, s24.rate = 48000;
  flt.encoding = SampleEncoding::ieee_float, flt.bits = 32;
  const std::vector<std::vector<std::uint8_t>> wavs = {
      make_wav({}, make_tone(44100 * 8, 44100, {440, 1250})),
      make_wav(mono22, make_tone(22050 * 8, 22050, {660})),
      make_wav(s24, make_tone(48000 * 8, 48000, {300, 900})),
      make_wav(flt, make_tone(44100 * 8, 44100, {1000, 2000})),
  };
  std::vector<std::vector<std::uint8_t>> serial;
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    const std::string wav = dir.file(std::to_string(i) + ".wav");
    write_file(wav, wavs[i]);
    ASSERT_EQ(module.wavtomp3(wav, dir.file("serial.mp3")), 0);
    serial.push_back(read_file(dir.file("serial.mp3")));
  }

  constexpr int kRounds = 2;
  std::vector<int> codes(wavs.size() * kRounds, -1), missing(kRounds, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < wavs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string out = dir.file(std::to_string(i) + "-" + std::to_string(r) + ".mp3");
        codes[i * kRounds + r] = module.wavtomp3(dir.file(std::to_string(i) + ".wav"), out);
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r)
      missing[r] = module.wavtomp3(dir.file("none.wav"), dir.file("none.mp3"));
  });
  for (std::thread& t : threads) t.join();

  for (std::size_t i = 0; i < wavs.size(); ++i) {
    for (int r = 0; r < kRounds; ++r) {
      SCOPED_TRACE("file " + std::to_string(i) + ", round " + std::to_string(r));
      EXPECT_EQ(codes[i * kRounds + r], 0);
      EXPECT_TRUE(read_file(dir.file(std::to_string(i) + "-" + std::to_string(r) + ".mp3")) == serial[i])
          << "differs from the same file converted alone";
    }
  }
  EXPECT_EQ(missing, std::vector<int>(kRounds, ENOENT));
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// Six long conversions at once, on threads that may use two CPUs: beside the six callers the
// process never runs more than two threads (the encoders'), and each MP3 has the bytes of its file
// converted alone on every CPU the process may use.
TEST(ConcurrentConversions, ShareTheirCpusAndKeepTheirBytes) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs 3 CPUs to tell two from all";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++n;
  }
  TempDir dir("conv-bound");
  AudioModule module;
  const Signal kinds[] = {Signal::music, Signal::noisy_speech, Signal::speech};
  std::vector<std::vector<std::uint8_t>> alone;
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const std::string wav = dir.file(std::to_string(i) + ".wav");
    write_file(wav, make_wav({}, make_signal(kinds[i], 44100 * 65, 44100, 2, static_cast<std::uint32_t>(i))));
    ASSERT_EQ(module.wavtomp3(wav, dir.file("alone.mp3")), 0);
    alone.push_back(read_file(dir.file("alone.mp3")));
  }

  const std::size_t before = thread_count();
  std::atomic<bool> running{true};
  std::size_t most = 0;
  std::thread watcher([&] {
    while (running) {
      most = std::max(most, thread_count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr std::size_t kCalls = 6;
  std::vector<int> codes(kCalls, -1);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < kCalls; ++t) {
    callers.emplace_back([&, t] {
      sched_setaffinity(0, sizeof two, &two);
      codes[t] =
          module.wavtomp3(dir.file(std::to_string(t % 3) + ".wav"), dir.file(std::to_string(t) + ".mp3"));
    });
  }
  for (std::thread& t : callers) t.join();
  running = false;
  watcher.join();

  EXPECT_EQ(codes, std::vector<int>(kCalls, 0));
  EXPECT_LE(most, before + 1 + kCalls + 2) << "threads at most, " << before << " before";
  EXPECT_GT(most, before + 1 + kCalls) << "no encoder thread seen";
  for (std::size_t t = 0; t < kCalls; ++t) {
    EXPECT_TRUE(read_file(dir.file(std::to_string(t) + ".mp3")) == alone[t % 3]) << "call " << t;
  }
}

// A conversion that waits on its source (a FIFO fed half its file, then held) on one thread while
// a take runs on another: STOPANDSAVE returns the take as long as it was asked for, rather than
// one that went on until the conversion ended; the conversion then completes with its usual bytes.
TEST(ConcurrentConversions, SaveDuringAConversionGetsTheTakeAskedFor) {
  PatternSource source;
  ASSERT_TRUE(source.started);
  AudioModule module;
  const std::vector<std::uint8_t> wav = make_wav({}, make_tone(44100 * 4, 44100, {440, 1250}));
  write_file(source.tmp.file("whole.wav"), wav);
  ASSERT_EQ(module.wavtomp3(source.tmp.file("whole.wav"), source.tmp.file("serial.mp3")), 0);
  ASSERT_EQ(::mkfifo(source.tmp.file("in.wav").c_str(), 0600), 0);

  ASSERT_TRUE(starts_recording(module, kCd));
  const auto take_start = std::chrono::steady_clock::now();
  std::future<int> conversion = std::async(std::launch::async, [&] {
    return module.wavtomp3(source.tmp.file("in.wav"), source.tmp.file("out.mp3"));
  });
  // Opening the FIFO for writing returns once the conversion has opened it for reading.
  const int feed = ::open(source.tmp.file("in.wav").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const std::size_t half = wav.size() / 2;
  ASSERT_TRUE(write_all(feed, wav.data(), half));

  std::this_thread::sleep_until(take_start + std::chrono::seconds(1));
  std::future<int> save =
      std::async(std::launch::async, [&] { return module.stopandsave(source.tmp.file("take.wav")); });
  // A save that waits for the conversion would wait forever: after 30 s the conversion is let go.
  const bool returned = save.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ASSERT_TRUE(write_all(feed, wav.data() + half, wav.size() - half));
  ::close(feed);
  EXPECT_TRUE(returned) << "STOPANDSAVE waited for the conversion";
  EXPECT_EQ(save.get(), 0);
  expect_pattern_recording(source.tmp.file("take.wav"), kCd, source.pattern, 1.0);

  EXPECT_EQ(conversion.get(), 0);
  EXPECT_TRUE(read_file(source.tmp.file("out.mp3")) == read_file(source.tmp.file("serial.mp3")));
}

}  // namespace
}  // namespace audiocmd::test
