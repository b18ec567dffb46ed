// SPDX-License-Identifier: MIT
#include "tests/recorder/recording_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "converter/riff.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

// Runs scripts/audio-server.sh with `args` and returns its output; what it says on stderr is passed on.
std::string audio_server(const std::vector<std::string>& args) {
  // Whether the script succeeded is judged by callers from the text it printed, since its exit
  // code is not looked at here.
  std::vector<std::string> argv{AUDIOCMD_AUDIO_SERVER_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = run_process(argv);
  std::cerr << r.err;
  return r.out;
}

// True while `pid` runs; a zombie left for its parent to reap counts as ended.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file, or an unreadable one, means the process is gone.
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself hold spaces or a ')', so the search is
  // for the last one. In "123 (a) b) S 1" that is the one before " S", and the state letter sits
  // two characters after it.
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// The audio server's client library in this process keeps its runtime and configuration files in
// the server's folder: left to itself it links ~/.config/pulse/<machine>-runtime to a folder in
// $TMPDIR, which is the spool folder the tests check, and which the machine's other users share.
void keep_client_files_in(const std::string& server_dir) {
  const std::string run = server_dir + "/client-run", config = server_dir + "/client-config";
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(config);
  // XDG_RUNTIME_DIR is meant to be accessible to its owner alone (mode 0700), which a folder made
  // under the usual umask is not.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

}  // namespace

bool AudioServer::start() {
  // Our own PID goes to the script so that the server can end with this process.
  const std::string out = audio_server({"start", dir_, std::to_string(::getpid())});
  // The script prints the server's PID. Empty or non-numeric output becomes 0, which start()
  // reports as failure and which stop() and kill_now() take to mean that nothing is running.
  pid_ = static_cast<pid_t>(std::atoi(out.c_str()));
  return pid_ > 0;
}

void AudioServer::stop() {
  // Makes a second call harmless: the destructor comes here even after an explicit stop() or
  // kill_now().
  if (pid_ <= 0) return;
  audio_server({"stop", dir_});
  pid_ = 0;
}

void AudioServer::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL is only sent by the call above, not awaited, so poll until the process has ended, for
  // about a second at most (100 x 10 ms).
  for (int i = 0; i < 100 && alive(pid_); ++i) sleep_ms(10);
  // A process ended by SIGKILL cannot clean up after itself, so its PID file is removed here.
  std::filesystem::remove(dir_ + "/pid");
  pid_ = 0;
}

int AudioServer::capture_streams() const {
  const std::string out =
      run_process({"pactl", "list", "short", "source-outputs"}, "", {"PULSE_SERVER=" + socket()}).out;
  int lines = 0;
  // One newline per stream; no output at all gives 0.
  for (char c : out) lines += c == '\n';
  return lines;
}

bool AudioServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, "", {"PULSE_SERVER=" + socket()}).exit_code == 0;
}

bool AudioServer::suspend_pattern_source(bool suspended) const {
  return pactl({"suspend-source", "clock", suspended ? "1" : "0"});
}

std::vector<std::uint8_t> make_pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // State of a xorshift generator. It must not be zero, because shifts and XORs would then yield
  // zeros forever. The fixed seed gives the same bytes on each run, and a shorter pattern is a
  // prefix of a longer one.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

void use_pattern_as_default(const AudioServer& server, const std::string& raw_file) {
  const std::string conf = server.dir() + "/alsa-pattern.conf";
  // Must come before the module opens "default", as must the environment changes below: they
  // select the PCM for this process.
  audio_server({"pattern-config", server.dir(), raw_file});
  ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  keep_client_files_in(server.dir());
}

// Clears the variable that use_pattern_as_default() sets, and that function clears PULSE_SERVER in
// turn, so a process can switch between the two.
void use_server_as_default(const AudioServer& server) {
  ::unsetenv("ALSA_CONFIG_PATH");
  ::setenv("PULSE_SERVER", server.socket().c_str(), 1);
  keep_client_files_in(server.dir());
}

// Parses the header with the converter's own reader and checks its sizes against the raw bytes. An
// early return leaves the fields at zero; a size mismatch still fills them in, with `ok` false and
// `problem` naming the last check that failed.
Wav read_wav(const std::string& path) {
  Wav w;
  const std::vector<std::uint8_t> b = read_file(path);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    w.problem = "cannot be opened";
    return w;
  }
  audiocmd::converter::riff::WaveHeader h;
  std::vector<std::uint8_t> scratch(1 << 16);
  const audiocmd::Error e = audiocmd::converter::riff::read_header(file, scratch.data(), scratch.size(), h);
  std::fclose(file);
  if (e) {
    w.problem = std::string("not a WAV file: ") + e.why();
    return w;
  }
  // 12 bytes of RIFF header and 8 of chunk header put the format at 20; its 16 bytes and the data
  // chunk's 8-byte header put the data at 44.
  if (h.container != audiocmd::converter::riff::Container::riff || h.format_offset != 20 ||
      h.data_offset != 44) {
    w.problem = "not a canonical RIFF/WAVE/fmt/data header";
    return w;
  }
  if (h.format_size != 16) w.problem = "fmt chunk is not 16 bytes";
  // The RIFF size leaves out its own 8-byte chunk header: 100 data bytes make a 144-byte file with
  // a RIFF size of 136.
  if (h.riff_size != b.size() - 8) w.problem = "RIFF size does not match the file";
  // An odd-sized data chunk is followed by a pad byte, which the RIFF size counts.
  if (h.data_size + (h.data_size & 1) != b.size() - 44) w.problem = "data size does not match the file";
  // With 5 data bytes the file has 50 bytes, and the last one is the pad.
  if ((h.data_size & 1) != 0 && b.back() != 0) w.problem = "pad byte after odd-sized data is not zero";
  w.format_tag = h.format.tag;
  w.channels = h.format.channels;
  w.rate = h.format.rate;
  w.avg_bytes = h.format.byte_rate;
  w.block_align = h.format.block_align;
  w.bits = h.format.bits;
  // The minimum keeps a header that claims too much from reading past the end, and leaves the pad
  // byte out of the samples.
  w.data.assign(b.begin() + 44, b.begin() + 44 + std::min<std::size_t>(h.data_size, b.size() - 44));
  w.ok = w.problem.empty();
  return w;
}

void PrintTo(const Format& f, std::ostream* os) {
  *os << f.channels << "/" << f.rate << "/" << f.bits;
}

::testing::AssertionResult starts_recording(const AudioModule& module, const Format& f) {
  const std::string format = ::testing::PrintToString(f);
  if (const int e = module.recordinit(f.channels, f.rate, f.bits); e != 0) {
    return ::testing::AssertionFailure() << "RECORDINIT " << format << " gave errno " << e;
  }
  if (const int e = module.startrecord(); e != 0) {
    return ::testing::AssertionFailure() << "STARTRECORD after RECORDINIT " << format << " gave errno " << e;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult records(const AudioModule& module, const Format& f, int ms,
                                   const std::string& wav) {
  if (::testing::AssertionResult started = starts_recording(module, f); !started) return started;
  sleep_ms(ms);
  if (const int e = module.stopandsave(wav); e != 0) {
    return ::testing::AssertionFailure() << "STOPANDSAVE after " << ms << " ms gave errno " << e;
  }
  return ::testing::AssertionSuccess();
}

PatternSource::PatternSource() {
  // Copied into a string because the setenv() below may invalidate the pointer from getenv().
  if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
  std::filesystem::create_directories(spool_dir());
  ::setenv("TMPDIR", spool_dir().c_str(), 1);
  // Kept as a flag because gtest's ASSERT macros cannot be used in a constructor;
  // PatternTest::SetUp() checks it.
  started = server.start();
  write_file(raw(), pattern);
  use_pattern_as_default(server, raw());
}

PatternSource::~PatternSource() {
  if (old_tmpdir_.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
  }
}

bool PatternSource::spool_dir_empty() const {
  return std::filesystem::is_empty(spool_dir());
}

std::vector<std::uint8_t> in_wav_order(const std::vector<std::uint8_t>& raw, const Format& f) {
  // For each WAV channel, the input's channel that holds it, by channel count.
  static const std::vector<int> kFrom[] = {
      {0, 1, 2},          {0, 1, 2, 3},          {0, 1, 4, 2, 3},
      {0, 1, 4, 5, 2, 3}, {0, 1, 4, 5, 2, 3, 6}, {0, 1, 4, 5, 2, 3, 6, 7}};
  // Mono and stereo have the same order on both sides, so the bytes pass through unchanged.
  if (f.channels < 3 || f.channels > 8) return raw;
  const std::vector<int>& from = kFrom[f.channels - 3];
  const std::size_t sample = static_cast<std::size_t>(f.bits / 8),
                    frame = sample * static_cast<std::size_t>(f.channels);
  // Whole frames only: 4 MiB of 6-channel 24-bit input (18-byte frames) loses its last 16 bytes.
  std::vector<std::uint8_t> out(raw.size() / frame * frame);
  for (std::size_t at = 0; at < out.size(); at += frame) {
    for (std::size_t c = 0; c < from.size(); ++c) {
      // For 6 channels in 16 bits, WAV channel 2 (the centre) is input channel 4: bytes 8 and 9 of
      // the frame move to 4 and 5.
      std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at + from[c] * sample), sample,
                  out.begin() + static_cast<std::ptrdiff_t>(at + c * sample));
    }
  }
  return out;
}

// A failed ASSERT here ends this function, not the calling test.
void expect_pattern_recording(const std::string& path, const Format& f,
                              const std::vector<std::uint8_t>& raw_pattern, double seconds) {
  const std::vector<std::uint8_t> pattern = in_wav_order(raw_pattern, f);
  const Wav wav = read_wav(path);
  ASSERT_TRUE(wav.ok) << wav.problem;
  const unsigned align = static_cast<unsigned>(f.channels * (f.bits / 8));
  EXPECT_EQ(wav.format_tag, 1);
  EXPECT_EQ(wav.channels, f.channels);
  EXPECT_EQ(wav.rate, f.rate);
  EXPECT_EQ(wav.bits, f.bits);
  EXPECT_EQ(wav.block_align, align);
  EXPECT_EQ(wav.avg_bytes, align * f.rate);
  ASSERT_EQ(wav.data.size() % align, 0u);
  // Keeps the comparison below within the pattern, which therefore has to be longer than the take:
  // 4 MiB last about 2.4 s at 6 channels, 96000 Hz and 24 bits.
  ASSERT_LE(wav.data.size(), pattern.size());
  // The data size stands for "no difference", so a mismatch is reported once, by its frame, rather
  // than for each byte after it.
  std::size_t first_bad = wav.data.size();
  for (std::size_t i = 0; i < wav.data.size(); ++i) {
    if (wav.data[i] != pattern[i]) {
      first_bad = i;
      break;
    }
  }
  EXPECT_EQ(first_bad, wav.data.size()) << "frame " << first_bad / align << " of " << wav.data.size() / align
                                        << " differs from the fed pattern";
  // Bytes over bytes per second: 211680 bytes at 2/44100/16 (176400 a second) are 1.2 s.
  const double got = static_cast<double>(wav.data.size()) / (align * f.rate);
  EXPECT_GT(got, seconds - 0.3) << "recording too short";
  EXPECT_LT(got, seconds + 0.35) << "recording too long";
}

double seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void expect_loss_as_reported(int saved, double ran, double held) {
  constexpr double kTakeEndBound = 0.030;  // the input's latency and a fragment, and the host's timing
  // Negative when the take runs past the save call, which the two-sided check below also rejects:
  // 1.000 s ran and 1.040 s held is -40 ms.
  const double lost = ran - held;
  std::printf("ran %.3f s, held %.3f s, lost %.1f ms, saved with errno %d\n", ran, held, lost * 1000, saved);
  if (saved == 0) {
    EXPECT_NEAR(lost, 0, kTakeEndBound) << "saved with 0: the take ends at the call and holds all of it";
  } else {
    EXPECT_EQ(saved, EIO);
    // Slightly under the 10 ms at which a save reports a loss, to leave room for timing error.
    EXPECT_GE(lost, 0.008) << "a loss reported that the take does not show";
  }
}

int thread_count() {
  // Linux lists one entry per thread of the process in this folder.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace audiocmd::test
