// SPDX-License-Identifier: MIT
// cmdhost with the real module and a real capture: each test starts its own private PulseAudio
// server (scripts/audio-server.sh) whose 440 Hz sine is the default input. Takes left unsaved are
// rescued however the script ends; Ctrl-C typed on a terminal ends a WAIT or PAUSE and a second
// stops the script; an interactive session reports errors and goes on; progress of a conversion.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tests/recorder/recording_env.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rescue_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("cmdhost-rescue-") && read_file<std::string>(entry.path()) != "keep")
      found.push_back(entry.path().string());
  }
  return found;
}

// The names a rescue takes from a second ago for `seconds`: cmdhost-rescue-DATE-TIME.wav and, with
// `numbered` above 1, the names -2 to -`numbered` of each second too.
std::vector<std::string> rescue_names(int seconds, int numbered) {
  std::vector<std::string> names;
  for (std::time_t t = std::time(nullptr) - 1, end = t + seconds; t < end; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int n = 1; n <= numbered; ++n)
      names.push_back("cmdhost-rescue-" + std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") +
                      ".wav");
  }
  return names;
}

// A canonical 2-channel, 44100 Hz, 16-bit WAV with at least `seconds` of audio.
void expect_take(const std::string& path, double seconds) {
  const Wav w = read_wav(path);
  ASSERT_TRUE(w.ok) << path << ": " << w.problem;
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 44100u);
  EXPECT_EQ(w.bits, 16);
  EXPECT_GE(w.data.size(), static_cast<std::size_t>(seconds * 44100 * 4)) << path;
}

class CmdhostRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << "no private audio server (scripts/audio-server.sh)";
    use_server_as_default(server_);
    fs::create_directory(work_);
  }
  std::string script(const std::string& text) {
    write_file(tmp_ / "job.bas", text);
    return tmp_.file("job.bas");
  }
  // cmdhost in the work folder, without a terminal.
  ProcessResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{AUDIOCMD_CMDHOST};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input, {}, work_.string());
  }

  TempDir tmp_{"cmdhost-rec"};
  AudioServer server_{tmp_.file("srv")};
  fs::path work_ = tmp_ / "work";
};

// However the script ends with a take open and unsaved, the take is saved to a new file, beside
// the failed destination or in the current folder, overwriting nothing, and its path is shown.
TEST_F(CmdhostRecording, ATakeLeftUnsavedIsRescuedHoweverTheScriptEnds) {
  const std::string start = "RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 400\n";
  const struct {
    const char* how;
    std::string text;
    bool on_stdin;
    std::string message;  // on stderr
    std::string folder;   // where the rescue goes, in the work folder
  } cases[] = {
      {"save to a missing folder", start + "STOPANDSAVE \"sub/take.wav\"\nPRINT \"not reached\"\n", false,
       "job.bas:4: STOPANDSAVE \"sub/take.wav\": the folder \"sub\" does not exist (ENOENT)\n  hint: create "
       "it",
       "."},
      {"save onto a folder", start + "STOPANDSAVE \"keep/adir\"\n", false,
       "job.bas:4: STOPANDSAVE \"keep/adir\": \"keep/adir\" is a folder, not a file", "keep"},
      {"a later command fails", start + "WAVTOMP3 \"none.wav\", \"x.mp3\"\n", false,
       "the script stopped at an error with a recording not saved", "."},
      {"a format refused after the take (which it leaves open)", start + "RECORDINIT 2, 44100, 12\n", false,
       "job.bas:4: RECORDINIT 2, 44100, 12: format refused: bits per sample must be 8, 16, 24 or 32 "
       "(EINVAL)",
       "."},
      {"save to a device, whose folder takes no rescue", start + "STOPANDSAVE \"/dev/full\"\n", false,
       "job.bas:4: STOPANDSAVE \"/dev/full\": \"/dev/full\" is a device, not a file on a disk", "."},
      {"end of the script", start, false, "the script ended with a recording not saved", "."},
      {"end of standard input", start, true, "the input ended with a recording not saved", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(work_);
    fs::create_directories(work_ / "keep/adir");
    // Names the rescue might take in these seconds are taken already: it must pick another.
    std::vector<fs::path> taken;
    for (const std::string& name : rescue_names(8, 1)) {
      taken.push_back(work_ / c.folder / name);
      write_file(taken.back(), "keep");
    }
    const ProcessResult r =
        c.on_stdin ? run({AUDIOCMD_MODULE}, c.text) : run({AUDIOCMD_MODULE, script(c.text)});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    const std::vector<std::string> rescued = rescue_files(work_ / c.folder);
    ASSERT_EQ(rescued.size(), 1u) << r.err;
    EXPECT_NE(r.err.find("it is saved in \"" + fs::absolute(rescued[0]).lexically_normal().string() + "\" ("),
              std::string::npos)
        << r.err;
    expect_take(rescued[0], 0.3);
    for (const fs::path& path : taken)
      EXPECT_EQ(read_file<std::string>(path), "keep") << path << " overwritten";
  }
}

// A RECORDINIT or a second STARTRECORD would end the take: it is saved to a rescue file first, the
// output names it, and the command then does what it was asked (the new take is saved by the
// script's own STOPANDSAVE). A RECORDINIT that refuses its format (12 bits) leaves the take: no
// rescue then.
TEST_F(CmdhostRecording, ATakeEndedByANewOneIsRescuedFirst) {
  const struct {
    const char* how;
    std::string then;  // after 0.4 s of a 2/44100/16 take
    std::string message;
    int channels;  // of take.wav
  } cases[] = {
      {"RECORDINIT", "RECORDINIT 1, 22050, 16\n",
       "job.bas:4: RECORDINIT would discard the take not saved; it is saved in \"", 1},
      {"a second STARTRECORD", "",
       "job.bas:5: STARTRECORD would start the take not saved again from the beginning; it is saved in \"",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(work_);
    fs::create_directory(work_);
    const ProcessResult r =
        run({"--keep-going", AUDIOCMD_MODULE,
             script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 400\n" + c.then +
                    "RECORDINIT 2, 44100, 12\nSTARTRECORD\nWAIT 200\nSTOPANDSAVE \"take.wav\"\n")});
    EXPECT_EQ(r.exit_code, 1) << r.err;  // the refused format; and a take was rescued
    const std::vector<std::string> rescued = rescue_files(work_);
    ASSERT_EQ(rescued.size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message + fs::absolute(rescued[0]).lexically_normal().string() + "\" ("),
              std::string::npos)
        << r.err;
    expect_take(rescued[0], 0.35);
    const Wav second = read_wav((work_ / "take.wav").string());
    ASSERT_TRUE(second.ok) << second.problem;
    EXPECT_EQ(second.channels, c.channels);
    EXPECT_GE(second.data.size(), 0.15 * second.rate * second.channels * 2);
  }
}

// SIGTERM and SIGHUP stop the script as a second Ctrl-C does, and SIGTERM ends a session at the
// prompt: the take is rescued, and the status is 128 + the signal.
TEST_F(CmdhostRecording, SigtermAndSighupRescueTheTake) {
  for (const int number : {SIGTERM, SIGHUP}) {
    const std::string name = std::string("SIG") + sigabbrev_np(number);
    SCOPED_TRACE(name);
    fs::remove_all(work_);
    fs::create_directory(work_);
    Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
                script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 600000\nSTOPANDSAVE \"take.wav\"\n")},
               work_.string());
    ASSERT_TRUE(t.expect("\rWAIT 0.")) << t.output();
    usleep(400 * 1000);
    kill(t.pid(), number);
    ASSERT_TRUE(t.expect("cmdhost: stopped by " + name)) << t.output();
    ASSERT_TRUE(t.expect("the script was stopped by " + name + " with a recording not saved; it is saved in"))
        << t.output();
    EXPECT_EQ(t.finish(), 128 + number) << t.output();
    EXPECT_FALSE(fs::exists(work_ / "take.wav"));
    const std::vector<std::string> rescued = rescue_files(work_);
    ASSERT_EQ(rescued.size(), 1u) << t.output();
    expect_take(rescued[0], 0.3);
  }
  // At the prompt too: the session ends, with the take rescued.
  fs::remove_all(work_);
  fs::create_directory(work_);
  Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE}, work_.string());
  for (const char* line : {"RECORDINIT 2, 44100, 16", "STARTRECORD", "WAIT 400"}) {
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type(std::string(line) + "\n");
  }
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  kill(t.pid(), SIGTERM);
  ASSERT_TRUE(t.expect("the session was ended by SIGTERM with a recording not saved; it is saved in"))
      << t.output();
  EXPECT_EQ(t.finish(), 128 + SIGTERM) << t.output();
  ASSERT_EQ(rescue_files(work_).size(), 1u) << t.output();
}

// Standard output a pipe whose reader is gone (cmdhost ... | head -1): the write that meets it
// stops the script as SIGTERM does, with the take rescued and the path on standard error.
TEST_F(CmdhostRecording, AClosedOutputPipeRescuesTheTake) {
  const ProcessResult r =
      run_process({"/bin/bash", "-c", "\"$0\" \"$1\" \"$2\" | (sleep 0.1); exit ${PIPESTATUS[0]}",
                   AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
                   script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 600\nPRINT \"to no one\"\nWAIT 60000\n"
                          "STOPANDSAVE \"take.wav\"\n")},
                  "", {}, work_.string());
  EXPECT_EQ(r.exit_code, 128 + SIGPIPE) << r.err;
  EXPECT_NE(r.err.find("cmdhost: stopped by SIGPIPE (the reader of its output is gone)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the script was stopped by SIGPIPE with a recording not saved; it is saved in \""),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work_ / "take.wav"));
  const std::vector<std::string> rescued = rescue_files(work_);
  ASSERT_EQ(rescued.size(), 1u) << r.err;
  expect_take(rescued[0], 0.5);
}

// Every name a rescue may take, numbered, taken by links planted to another file (as another user
// of a shared folder could): the rescue follows none of them and still saves the take there.
TEST_F(CmdhostRecording, ARescueFollowsNoPlantedLinkAndStillSaves) {
  const fs::path victim = tmp_ / "victim";
  write_file(victim, "keep");
  std::vector<fs::path> planted;
  for (const std::string& name : rescue_names(30, 100)) {
    planted.push_back(work_ / name);
    fs::create_symlink(planted.size() % 2 == 0 ? victim : tmp_ / "dangling", planted.back());
  }
  // The current folder is the only one a rescue may use: $HOME and $TMPDIR name it too.
  const ProcessResult r =
      run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
                   script("RECORDINIT 2, 44100, 16\n"
                          "STARTRECORD\nWAIT 400\n")},
                  "", {"HOME=" + work_.string(), "TMPDIR=" + work_.string()}, work_.string());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("the script ended with a recording not saved; it is saved in \""), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file<std::string>(victim), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "dangling"));
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(work_)) {
    if (!entry.is_symlink() && entry.path().filename().string().starts_with("cmdhost-rescue-"))
      saved.push_back(entry.path().string());
  }
  ASSERT_EQ(saved.size(), 1u) << r.err;
  expect_take(saved[0], 0.3);
  for (const fs::path& link : planted) EXPECT_TRUE(fs::is_symlink(link)) << link;
}

// A rescue is never made beside device nodes: run from /dev (where root may create files), it
// goes to $HOME, the next folder the rescue takes.
TEST_F(CmdhostRecording, ARescueRunFromDevGoesHome) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can write in /dev, where the rule is needed";
  const std::string path = script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 400\n");
  const std::vector<std::string> before = rescue_files("/dev");
  const ProcessResult r =
      run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, path}, "", {"HOME=" + work_.string()}, "/dev");
  std::vector<std::string> in_dev = rescue_files("/dev");
  for (const std::string& p : in_dev) {
    if (std::find(before.begin(), before.end(), p) == before.end()) fs::remove(p);
  }
  EXPECT_EQ(in_dev.size(), before.size()) << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::vector<std::string> rescued = rescue_files(work_);
  ASSERT_EQ(rescued.size(), 1u) << r.err;
  expect_take(rescued[0], 0.3);
}

// Ctrl-C during WAIT or PAUSE ends it and the script goes on to its own STOPANDSAVE; one more
// Ctrl-C stops the script (no take is open then, so none is rescued).
TEST_F(CmdhostRecording, CtrlCEndsTheWaitThenStopsTheScript) {
  for (const std::string wait : {"WAIT 600000", "PAUSE"}) {
    SCOPED_TRACE(wait);
    fs::remove_all(work_);
    fs::create_directory(work_);
    Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
                script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nPRINT \"one\"\n" + wait +
                       "\nSTOPANDSAVE \"take.wav\"\nPRINT \"two\"\n" + wait + "\nPRINT \"not reached\"\n")},
               work_.string());
    // Each Ctrl-C is typed once the wait shows on the terminal: its progress line or its prompt.
    const std::string waiting = wait == "PAUSE" ? "Press Enter to continue..." : "\rWAIT 0.";
    ASSERT_TRUE(t.expect("one"));
    ASSERT_TRUE(t.expect(waiting)) << t.output();
    usleep(400 * 1000);
    t.type("\x03");
    ASSERT_TRUE(t.expect("ended by Ctrl-C; the script goes on (Ctrl-C again stops it)")) << t.output();
    ASSERT_TRUE(t.expect("two")) << t.output();
    expect_take((work_ / "take.wav").string(), 0.3);
    ASSERT_TRUE(t.expect(waiting)) << t.output();
    t.type("\x03");
    ASSERT_TRUE(t.expect("cmdhost: stopped by Ctrl-C")) << t.output();
    EXPECT_EQ(t.finish(), 130) << t.output();
    EXPECT_EQ(t.output().find("not reached"), std::string::npos) << t.output();
    EXPECT_EQ(rescue_files(work_).size(), 0u) << t.output();
  }
}

// The audio server dying mid-take cuts it short: STOPANDSAVE writes what was captured and fails with
// EIO, which cmdhost reports as a take cut short but saved; nothing is left to rescue.
TEST_F(CmdhostRecording, TakeCutShortByTheServerIsReportedAsSaved) {
  Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
              script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nWAIT 600000\nSTOPANDSAVE \"take.wav\"\n")},
             work_.string());
  ASSERT_TRUE(t.expect("\rWAIT 0.")) << t.output();
  usleep(500 * 1000);
  server_.kill_now();
  usleep(600 * 1000);
  t.type("\x03");
  ASSERT_TRUE(t.expect("STOPANDSAVE \"take.wav\": the take was cut short")) << t.output();
  EXPECT_TRUE(t.expect("but what was captured until then is saved in \"take.wav\" (EIO)")) << t.output();
  EXPECT_EQ(t.finish(), 1) << t.output();
  EXPECT_EQ(t.output().find("cmdhost-rescue-"), std::string::npos) << t.output();
  expect_take((work_ / "take.wav").string(), 0.4);
  EXPECT_EQ(rescue_files(work_).size(), 0u);
}

TEST_F(CmdhostRecording, SecondCtrlCStopsTheScriptAndRescuesTheTake) {
  Terminal t(
      {AUDIOCMD_CMDHOST, AUDIOCMD_MODULE,
       script("RECORDINIT 2, 44100, 16\nSTARTRECORD\nPRINT \"one\"\nWAIT 600000\nPRINT \"two\"\nPAUSE\n"
              "STOPANDSAVE \"take.wav\"\n")},
      work_.string());
  ASSERT_TRUE(t.expect("one"));
  ASSERT_TRUE(t.expect("\rWAIT 0.")) << t.output();
  usleep(400 * 1000);
  t.type("\x03");
  ASSERT_TRUE(t.expect("two")) << t.output();
  ASSERT_TRUE(t.expect("Press Enter to continue...")) << t.output();
  t.type("\x03");
  ASSERT_TRUE(t.expect("cmdhost: stopped by Ctrl-C")) << t.output();
  ASSERT_TRUE(t.expect("the script was stopped by Ctrl-C with a recording not saved; it is saved in"))
      << t.output();
  EXPECT_EQ(t.finish(), 130) << t.output();
  EXPECT_FALSE(fs::exists(work_ / "take.wav"));
  const std::vector<std::string> rescued = rescue_files(work_);
  ASSERT_EQ(rescued.size(), 1u) << t.output();
  expect_take(rescued[0], 0.3);
}

// On a terminal with no script: a prompt, errors reported and the session goes on, a summary after
// a save and a conversion, and the take left open at the end of the input rescued.
TEST_F(CmdhostRecording, InteractiveSessionGoesOnAfterErrors) {
  Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE}, work_.string());
  const char* lines[] = {"RECORDINIT 2, 44100, 16",
                         "STARTRECORD",
                         "WAIT 400",
                         "STOPANDSAVE \"sub/t.wav\"",
                         "STOPANDSAVE \"t.wav\"",
                         "RECORDINT 2, 44100, 16",
                         "WAVTOMP3 \"t.wav\", \"t.mp3\"",
                         "RECORDINIT 2, 44100, 16",
                         "STARTRECORD",
                         "WAIT 300"};
  for (const char* line : lines) {
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type(std::string(line) + "\n");
  }
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  // While the take is captured, Ctrl-C can reach only cmdhost's own thread: every thread the module
  // started has SIGINT blocked (its system calls never see EINTR).
  const std::string main_thread = std::to_string(t.pid());
  int module_threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + main_thread + "/task")) {
    if (task.path().filename() == main_thread) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      ++module_threads;
      EXPECT_NE(std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1)), 0u)
          << task.path() << " " << line;
    }
  }
  EXPECT_GT(module_threads, 0);
  t.type("STOPANDSA\x03");  // Ctrl-C abandons the line; the session goes on
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("\x04");                          // Ctrl-D: end of input
  EXPECT_EQ(t.finish(), 1) << t.output();  // a take was left to rescue
  const std::string& out = t.output();
  EXPECT_NE(out.find("<stdin>:4: STOPANDSAVE \"sub/t.wav\": the folder \"sub\" does not exist (ENOENT)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("saved \"t.wav\": 0."), std::string::npos) << out;
  EXPECT_NE(out.find(" s, 2 channels, 44100 Hz, 16-bit PCM, "), std::string::npos) << out;
  EXPECT_NE(out.find("<stdin>:6: RECORDINT: unknown command; did you mean RECORDINIT?"), std::string::npos)
      << out;
  EXPECT_NE(out.find("wrote \"t.mp3\": MP3, "), std::string::npos) << out;
  EXPECT_NE(out.find("the input ended with a recording not saved; it is saved in"), std::string::npos) << out;
  expect_take((work_ / "t.wav").string(), 0.3);
  EXPECT_EQ(rescue_files(work_).size(), 1u);
}

// Three minutes of noise (which encodes slowest), written as a plain 16-bit stereo WAV: a
// conversion that lasts a few seconds.
void write_long_wav(const fs::path& path, int seconds = 180) {
  std::vector<std::uint8_t> noise(static_cast<std::size_t>(seconds) * 44100 * 4);
  std::uint32_t x = 2463534242u;
  for (std::uint8_t& byte : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  WavLayout layout;
  layout.data = std::move(noise);
  write_file(path, make_wav(layout, {}));
}

// `argv` on the first CPU the test may use: a long input's conversion spreads over every CPU, and on
// one it lasts the few seconds these tests watch.
std::vector<std::string> on_one_cpu(std::vector<std::string> argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &set)) ++cpu;
  argv.insert(argv.begin(), {"taskset", "-c", std::to_string(cpu)});
  return argv;
}

// A long WAVTOMP3 on a terminal shows the time and how far through the source it is; without a
// terminal nothing is added.
TEST_F(CmdhostRecording, ConversionShowsProgressOnATerminal) {
  write_long_wav(work_ / "long.wav");
  Terminal t(on_one_cpu({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "WAVTOMP3 \"long.wav\", \"long.mp3\""}),
             work_.string());
  EXPECT_TRUE(t.expect("\rWAVTOMP3 0.")) << t.output();
  EXPECT_TRUE(t.expect("% of the source read")) << t.output();
  EXPECT_EQ(t.finish(), 0) << t.output();
  // The share shown follows the reading of the source, which the segmented encode does at many
  // places at once: it never runs back.
  std::vector<int> shares;
  for (std::size_t at = 0; (at = t.output().find("% of the source read", at)) != std::string::npos; ++at) {
    const std::size_t digits = t.output().find_last_not_of("0123456789", at - 1) + 1;
    shares.push_back(std::stoi(t.output().substr(digits, at - digits)));
  }
  ASSERT_FALSE(shares.empty());
  EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end())) << t.output();
  const ProcessResult plain = run({AUDIOCMD_MODULE, "-c", "WAVTOMP3 \"long.wav\", \"long2.mp3\""});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err, "");
}

// With a take open, Ctrl-C at the prompt never ends cmdhost: during a conversion it says that the
// call runs to its end and how much of the source is left, a second Ctrl-C changes nothing, and the
// prompt returns with the conversion done; the take is still there to save.
TEST_F(CmdhostRecording, CtrlCDuringAConversionAtThePromptLeavesCmdhostThere) {
  write_long_wav(work_ / "long.wav");
  Terminal t(on_one_cpu({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE}), work_.string());
  for (const char* line : {"RECORDINIT 2, 44100, 16", "STARTRECORD"}) {
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type(std::string(line) + "\n");
  }
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("WAVTOMP3 \"long.wav\", \"long.mp3\"\n");
  ASSERT_TRUE(t.expect("\rWAVTOMP3 0.")) << t.output();
  t.type("\x03");
  ASSERT_TRUE(t.expect("cmdhost: WAVTOMP3 cannot be stopped: it runs to its end (")) << t.output();
  ASSERT_TRUE(t.expect("% of the source left), then the prompt returns\r\n")) << t.output();
  t.type("\x03");
  ASSERT_TRUE(t.expect("cannot be stopped")) << t.output();
  ASSERT_TRUE(t.expect("wrote \"long.mp3\": MP3, ")) << t.output();
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("STOPANDSAVE \"take.wav\"\n");
  ASSERT_TRUE(t.expect("saved \"take.wav\"")) << t.output();
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();  // a Ctrl-D typed before it would be the terminal's
  t.type("\x04");
  EXPECT_EQ(t.finish(), 0) << t.output();
  EXPECT_GT(fs::file_size(work_ / "long.mp3"), 100000u);
  EXPECT_EQ(t.output().find("Ctrl-C again ends cmdhost"), std::string::npos) << t.output();
}

// With nothing at stake, a call that never returns (a FIFO source no one writes) does not hold the
// prompt: a second Ctrl-C, or a SIGTERM, ends cmdhost.
TEST_F(CmdhostRecording, ACallBlockedOnAFifoEndsOnASecondCtrlCOrSigterm) {
  ASSERT_EQ(mkfifo((work_ / "fifo.wav").c_str(), 0600), 0);
  for (const bool by_sigterm : {false, true}) {
    SCOPED_TRACE(by_sigterm ? "SIGTERM" : "Ctrl-C twice");
    Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE}, work_.string());
    ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
    t.type("WAVTOMP3 \"fifo.wav\", \"o.mp3\"\n");
    ASSERT_TRUE(t.expect("\rWAVTOMP3 0.")) << t.output();
    if (by_sigterm) {
      kill(t.pid(), SIGTERM);
    } else {
      t.type("\x03");
      ASSERT_TRUE(
          t.expect("cmdhost: WAVTOMP3 cannot be stopped: it runs to its end, then the prompt returns "
                   "(Ctrl-C again ends cmdhost)"))
          << t.output();
      t.type("\x03");
    }
    ASSERT_TRUE(t.expect("cmdhost: WAVTOMP3 abandoned: cmdhost ends")) << t.output();
    EXPECT_EQ(t.finish(), 128 + (by_sigterm ? SIGTERM : SIGINT)) << t.output();
  }
  EXPECT_FALSE(fs::exists(work_ / "o.mp3"));
}

// A destination whose reader leaves is the conversion's failure (EPIPE), not the end of cmdhost,
// which takes a SIGPIPE as the sign that its own output is gone: --keep-going goes on.
TEST(CmdhostWithTheModule, AFifoDestinationWhoseReaderLeavesFailsOnlyTheConversion) {
  TempDir dir("cmdhost-epipe");
  write_long_wav(dir / "in.wav", 10);
  ASSERT_EQ(mkfifo(dir.file("out.mp3").c_str(), 0600), 0);
  Child reader({"head", "-c", "100", dir.file("out.mp3")});
  // The reader is there once it waits in its open of the FIFO (a writer's open finds no reader before).
  auto in_open = [&] {
    std::ifstream call("/proc/" + std::to_string(reader.pid()) + "/syscall");
    std::string number;
    return call >> number && number == std::to_string(SYS_openat);
  };
  for (int i = 0; i < 2000 && !in_open(); ++i) usleep(5 * 1000);
  ASSERT_TRUE(in_open());
  const ProcessResult r = run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-k", "-c",
                                       "WAVTOMP3 \"in.wav\", \"out.mp3\"", "-c", "PRINT \"after\""},
                                      "", {}, dir.path().string());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(
      r.err.find("the program reading the FIFO \"out.mp3\" closed it before everything was written (EPIPE)"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "after\n");
  EXPECT_EQ(reader.wait().exit_code, 0);
}

// A PULSE_SOURCE that names no source of the server is named as the cause, not a missing server.
TEST_F(CmdhostRecording, APulseSourceNamingNoSourceIsNamed) {
  const ProcessResult r = run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "RECORDINIT 2, 44100, 16"},
                                      "", {"PULSE_SOURCE=no-such-source"}, work_.string());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(
      r.err.find("RECORDINIT 2, 44100, 16: no audio input can be opened from the source PULSE_SOURCE names, "
                 "\"no-such-source\": the audio server has no source of that name"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("pactl list short sources"), std::string::npos) << r.err;
}

// A WAIT of under 100 ms while a take records is named: seconds written as milliseconds.
TEST_F(CmdhostRecording, AShortWaitWhileRecordingIsNamed) {
  const ProcessResult r =
      run({AUDIOCMD_MODULE, "-c", "WAIT 5", "-c", "RECORDINIT 2, 44100, 16", "-c", "STARTRECORD", "-c",
           "WAIT 5", "-c", "WAIT 0", "-c", "STOPANDSAVE \"take.wav\""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "cmdhost: -c:4: WAIT 5 waits 5 milliseconds while the take records (WAIT 5000 is 5 seconds)\n");
}

// The audiocmd commands' parameters by name, in --help and in argument errors.
TEST(CmdhostWithTheModule, NamesTheParameters) {
  const ProcessResult help = run_process({AUDIOCMD_CMDHOST, "--help", AUDIOCMD_MODULE});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(
      help.out.find("RECORDINIT   channels (L, 32-bit signed integer), samplesPerSec (D, 32-bit unsigned "
                    "integer), bitsPerSample (L, 32-bit signed integer)\n"),
      std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("WAVTOMP3     source (S, string), destination (S, string)\n"), std::string::npos)
      << help.out;
  const struct {
    const char* line;
    const char* message;
  } cases[] = {
      {"RECORDINIT 2, 44100",
       "-c:1: RECORDINIT: expects 3 arguments (channels, samplesPerSec, bitsPerSample), got 2"},
      {"RECORDINIT 2, -1, 16",
       "-c:1: RECORDINIT: argument 2 (samplesPerSec: D, 32-bit unsigned integer): -1 is out of range (0 "
       "to 4294967295)"},
      {"WAVTOMP3 'a.wav', 'b.mp3'",
       "-c:1: WAVTOMP3: expects 2 arguments (source, destination), got 0 (' starts a comment: strings are "
       "written in double quotes)"},
      {"STOP \"take.wav\"", "-c:1: STOP: unknown command; did you mean STOPANDSAVE?"},
      // A path written without quotes is named as a string left unquoted, not as "an integer or a string".
      {"STOPANDSAVE take.wav",
       "-c:1: STOPANDSAVE: argument 1 (path: S, string): take.wav is not in double quotes (a string is "
       "written \"take.wav\")"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", c.line});
    EXPECT_EQ(r.exit_code, 2) << c.line;
    EXPECT_EQ(r.err, std::string(c.message) + "\n");
  }
}

// 200 mono IMA ADPCM blocks of 65 frames at 8000 Hz (1.6 s), with a fact chunk; block `bad`
// (counted from 0) has a step index past the table's end.
std::vector<std::uint8_t> ima_wav(int bad) {
  WavLayout l;
  l.format_tag = 0x11;
  l.channels = 1;
  l.rate = 8000;
  l.bits = 4;
  l.block_align = 36;
  l.fmt_extension = std::vector<std::uint8_t>{65, 0};
  const std::uint32_t frames = 200 * 65;
  l.before_data = {{"fact", {frames & 0xFF, frames >> 8 & 0xFF, 0, 0}}};
  std::vector<std::uint8_t> data;
  for (int block = 0; block < 200; ++block) {
    const std::uint8_t index = block == bad ? 89 : 40;
    data.insert(data.end(), {0x00, 0x01, index, 0});
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<std::uint8_t>(0x17 + 31 * i));
  }
  l.data = data;
  return make_wav(l, {});
}

// An ADPCM source's summary gives its length and encoding, as the converter's reader reads them.
TEST_F(CmdhostRecording, TheSummaryOfAnAdpcmSourceGivesItsLengthAndEncoding) {
  write_file(work_ / "ima.wav", ima_wav(-1));
  Terminal t({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE}, work_.string());
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("WAVTOMP3 \"ima.wav\", \"ima.mp3\"\n");
  ASSERT_TRUE(t.expect("wrote \"ima.mp3\": MP3, ")) << t.output();
  ASSERT_TRUE(t.expect(", from 1.6 s, 1 channel, 8000 Hz, 4-bit IMA ADPCM\r\n")) << t.output();
  ASSERT_TRUE(t.expect("cmdhost> ")) << t.output();
  t.type("\x04");
  EXPECT_EQ(t.finish(), 0) << t.output();
}

// A source WAVTOMP3 refuses is explained by what the converter's reader found, not guessed from
// the errno: the same file, an encoding it cannot convert, a file that is no WAV, a malformed
// block in the middle of the data.
TEST(CmdhostWithTheModule, ARefusedSourceIsExplainedByTheCheckThatRefusedIt) {
  TempDir dir("cmdhost-refused");
  WavLayout gsm;
  gsm.format_tag = 0x31;
  gsm.channels = 1;
  gsm.data = std::vector<std::uint8_t>(650);
  write_file(dir.file("gsm.wav"), make_wav(gsm, {}));
  write_file(dir.file("pcm.wav"), make_wav(WavLayout{}, std::vector<double>(2000)));
  write_file(dir.file("text.wav"), std::string_view("not a wav file at all"));
  write_file(dir.file("ima.wav"), ima_wav(150));
  const struct {
    std::string source, destination, cause;
  } cases[] = {
      {"pcm.wav", "pcm.wav", "the source and the destination are the same file, \"pcm.wav\" (EINVAL)"},
      {"gsm.wav", "o.mp3",
       "\"gsm.wav\" is GSM 6.10, 1 channel: a speech codec this reader does not decode (ENOTSUP)"},
      {"text.wav", "o.mp3", "\"text.wav\" is not a WAV file the converter can read"},
      {"ima.wav", "o.mp3",
       "\"ima.wav\"'s IMA ADPCM data is malformed 1.2 s into it: ADPCM block names a predictor or step index "
       "out of range; its header is sound (EINVAL)"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process(
        {AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "WAVTOMP3 \"" + c.source + "\", \"" + c.destination + "\""},
        "", {}, dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(": " + c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ADPCM, A-law"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace audiocmd::test
