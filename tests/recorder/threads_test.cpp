// SPDX-License-Identifier: MIT
// The module called from more than one thread, and from the child of a fork(): commands take
// turns under the module's lock, and a child abandons the parent's recording without touching it.
// Run under the asan preset these show the heap faults that calls racing on the recorder's state
// would cause.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/recording_env.h"

namespace {
// Set in a forked child. LeakSanitizer (asan preset) cannot see what the parent's threads, absent
// from the child, still held in the audio library, and would count it as leaked at the child's
// exit; the child's checks are that it neither crashes nor hangs.
bool in_forked_child = false;
}  // namespace

// LeakSanitizer's hook, asked at exit whether to skip the leak check. Unused without it.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off() {
  return in_forked_child ? 1 : 0;
}

namespace audiocmd::test {
namespace {

constexpr Format kCd{2, 44100, 16};

using RecorderThreads = PatternTest;

// Two threads each make recordings in a loop on the one module, as a host whose timer thread saves
// while its main thread opens the next recording. Every call returns 0 or, when the other thread
// closed the recording first, EBADF; every file saved is a recording of the pattern from its start.
TEST_F(RecorderThreads, TwoThreadsCallingAtOnceTakeTurns) {
  AudioModule module;
  constexpr int kRounds = 12;
  struct Outcome {
    std::vector<int> unexpected;  // errno values other than 0 and EBADF
    std::vector<std::string> saved;
  };
  Outcome outcomes[2];
  auto run = [&](int who) {
    Outcome& out = outcomes[who];
    auto expect = [&](int code) {
      if (code != 0 && code != EBADF) out.unexpected.push_back(code);
      return code;
    };
    for (int round = 0; round < kRounds; ++round) {
      expect(module.recordinit(kCd.channels, kCd.rate, kCd.bits));
      expect(module.startrecord());
      sleep_ms(10 + 15 * who);
      const std::string wav =
          source.tmp.file("t" + std::to_string(who) + "-" + std::to_string(round) + ".wav");
      if (expect(module.stopandsave(wav)) == 0) out.saved.push_back(wav);
    }
  };
  std::thread other(run, 1);
  run(0);
  other.join();

  int saved = 0;
  for (const Outcome& out : outcomes) {
    EXPECT_TRUE(out.unexpected.empty()) << "first unexpected errno " << out.unexpected.front();
    for (const std::string& path : out.saved) {
      SCOPED_TRACE(path);
      const Wav w = read_wav(path);
      ASSERT_TRUE(w.ok) << w.problem;
      EXPECT_EQ(w.channels, kCd.channels);
      EXPECT_EQ(w.rate, kCd.rate);
      EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), source.pattern.begin())) << "not the fed pattern";
      ++saved;
    }
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(module.startrecord(), EBADF) << "the last save closed the recording";
  EXPECT_TRUE(source.spool_dir_empty());
}

// Waits up to `ms` for `child` to end; kills it when it does not. Its wait status, or -1 if it hung.
int wait_for(pid_t child, int ms) {
  int status = 0;
  for (int waited = 0; waited < ms; waited += 10) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    sleep_ms(10);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

// A child forked while the parent captures has the parent's recording in its copy of the module,
// but none of its threads. It must see no open recording, and end cleanly, whether it calls a
// command first or simply exits (which runs the module's destructors); the parent's capture goes
// on undisturbed and saves the whole take.
TEST_F(RecorderThreads, ForkChildAbandonsTheRecordingAndExitsCleanly) {
  AudioModule module;
  ASSERT_TRUE(starts_recording(module, kCd));
  sleep_ms(300);
  const std::string child_wav = source.tmp.file("child.wav");
  for (const bool calls : {false, true}) {
    SCOPED_TRACE(calls ? "child calls commands, then exits" : "child exits at once");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      in_forked_child = true;
      int code = 0;
      if (calls) {
        if (module.stopandsave(child_wav) != EBADF) code = 3;
        if (module.startrecord() != EBADF) code = 4;
        if (std::filesystem::exists(child_wav)) code = 5;
        // A new recording of its own: PulseAudio's client library refuses to work in a forked
        // child (ENODEV); any other audio stack may open one, which the child's exit then closes.
        const int opened = module.recordinit(kCd.channels, kCd.rate, kCd.bits);
        if (opened != ENODEV && opened != 0) code = 6;
      }
      std::exit(code);
    }
    const int status = wait_for(child, 10000);
    ASSERT_NE(status, -1) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status)) << "the child crashed: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: its save, 4: its start saw a recording; 5: it wrote a file; 6: its RECORDINIT failed oddly";
  }
  sleep_ms(500);
  const std::string wav = source.tmp.file("parent.wav");
  ASSERT_EQ(module.stopandsave(wav), 0);
  expect_pattern_recording(wav, kCd, source.pattern, 0.8);
  EXPECT_TRUE(source.spool_dir_empty());
}

// A child forked while another thread is inside a command (here a RECORDINIT held 1.5 s by a frozen
// audio server) inherits the module's lock held by a thread it does not have: its own first
// command must not wait for it.
TEST_F(RecorderThreads, ForkDuringACommandOnAnotherThreadLeavesTheChildsLockFree) {
  AudioModule module;
  ASSERT_EQ(::kill(source.server.pid(), SIGSTOP), 0);
  std::thread opener([&] { module.recordinit(kCd.channels, kCd.rate, kCd.bits); });
  sleep_ms(300);  // inside RECORDINIT, waiting for the server
  const pid_t child = ::fork();
  if (child == 0) {
    in_forked_child = true;
    std::exit(module.startrecord() == EBADF ? 0 : 3);
  }
  const int status = child > 0 ? wait_for(child, 10000) : -1;
  ::kill(source.server.pid(), SIGCONT);
  opener.join();
  ASSERT_GT(child, 0);
  ASSERT_NE(status, -1) << "the child's first command waited for the parent's lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace audiocmd::test
