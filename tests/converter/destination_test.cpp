// Where WAVTOMP3 writes: over its own source, through a symbolic link, into a FIFO, with ordinary
// permissions; and reading from a source that cannot seek.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/converter/module_call.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrames = 20000;

std::vector<std::uint8_t> tone_wav() {
  WavLayout l;
  l.before_data = {{"LIST", std::vector<std::uint8_t>(26, 'x')}, {"junk", {1, 2, 3}}};
  return make_wav(l, make_tone(kFrames, 44100, {440, 1250}));
}

// The reference result: the same WAV converted from a plain file to a plain file.
std::vector<std::uint8_t> reference_mp3(const TempDir& dir) {
  write_file(dir.file("ref.wav"), tone_wav());
  EXPECT_EQ(call_wavtomp3(dir.file("ref.wav"), dir.file("ref.mp3")), 0);
  std::vector<std::uint8_t> mp3 = read_file(dir.file("ref.mp3"));
  fs::remove(dir.path() / "ref.wav");
  fs::remove(dir.path() / "ref.mp3");
  EXPECT_GT(mp3.size(), 1000u);
  return mp3;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Destinations, SourceAndDestinationMayBeTheSameFile) {
  TempDir dir("conv-same");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  write_file(dir.file("a"), tone_wav());
  ASSERT_EQ(call_wavtomp3(dir.file("a"), dir.file("a")), 0);
  EXPECT_EQ(read_file(dir.file("a")), expected);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a"});
}

TEST(Destinations, SymbolicLinkIsFollowedAndKept) {
  TempDir dir("conv-link");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  write_file(dir.file("in.wav"), tone_wav());
  fs::create_directory(dir.path() / "music");
  write_file(dir.file("music/song.mp3"), {'o', 'l', 'd'});
  fs::create_symlink("music/song.mp3", dir.path() / "link.mp3");
  fs::create_symlink("music/new.mp3", dir.path() / "dangling.mp3");

  ASSERT_EQ(call_wavtomp3(dir.file("in.wav"), dir.file("link.mp3")), 0);
  ASSERT_EQ(call_wavtomp3(dir.file("in.wav"), dir.file("dangling.mp3")), 0);

  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.mp3"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling.mp3"));
  EXPECT_EQ(read_file(dir.file("music/song.mp3")), expected);
  EXPECT_EQ(read_file(dir.file("music/new.mp3")), expected);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling.mp3", "in.wav", "link.mp3", "music"}));
}

TEST(Destinations, NewFileGetsUmaskPermissionsAndReplacedFileKeepsItsMode) {
  TempDir dir("conv-mode");
  write_file(dir.file("in.wav"), tone_wav());
  write_file(dir.file("old.mp3"), {'o', 'l', 'd'});
  chmod(dir.file("old.mp3").c_str(), 0604);

  const mode_t saved = umask(027);
  const int new_rc = call_wavtomp3(dir.file("in.wav"), dir.file("new.mp3"));
  const int old_rc = call_wavtomp3(dir.file("in.wav"), dir.file("old.mp3"));
  umask(saved);

  ASSERT_EQ(new_rc, 0);
  ASSERT_EQ(old_rc, 0);
  EXPECT_EQ(mode_of(dir.file("new.mp3")), 0640u);
  EXPECT_EQ(mode_of(dir.file("old.mp3")), 0604u);
}

// A FIFO destination is written in place (never renamed over); its reader gets the MP3 stream,
// without the tag frame since a FIFO cannot be rewound.
TEST(Destinations, FifoIsWrittenInPlace) {
  TempDir dir("conv-fifo-out");
  write_file(dir.file("in.wav"), tone_wav());
  ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);

  // Our own reader and a write end held open, so the reader sees the end only after the command.
  const int reader = open(dir.file("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int keeper = open(dir.file("pipe").c_str(), O_WRONLY);
  ASSERT_GE(keeper, 0);
  fcntl(reader, F_SETFL, 0);
  std::vector<std::uint8_t> received;
  std::thread drain([&] {
    std::uint8_t buf[8192];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) received.insert(received.end(), buf, buf + n);
  });
  const int rc = call_wavtomp3(dir.file("in.wav"), dir.file("pipe"));
  close(keeper);
  drain.join();
  close(reader);

  EXPECT_EQ(rc, 0);
  EXPECT_EQ(fs::status(dir.path() / "pipe").type(), fs::file_type::fifo);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav", "pipe"}));
  write_file(dir.file("got.mp3"), received);
  const DecodedAudio mp3 = decode_mp3(dir.file("got.mp3"));
  ASSERT_EQ(mp3.error, "");
  ASSERT_EQ(mp3.channels, 2);
  EXPECT_GE(mp3.frames(), kFrames);
  // No tag frame at all: a reserved one left blank would play as an extra frame of silence.
  const std::string head(received.begin(), received.begin() + std::min<std::size_t>(received.size(), 256));
  EXPECT_EQ(head.find("Xing"), std::string::npos);
  EXPECT_EQ(head.find("Info"), std::string::npos);
  EXPECT_LT(mp3.frames(), kFrames + 2 * 1152) << "more than the encoder's delay and padding";
  // Without the tag frame the decoder keeps the encoder's delay and padding: look at the middle.
  const std::vector<float> right = channel_of(mp3.samples, 2, 1);
  const std::vector<float> middle(right.begin() + kFrames / 4, right.begin() + kFrames * 3 / 4);
  EXPECT_NEAR(estimate_frequency(middle, 44100), 1250, 5);
}

// A source that cannot seek (a FIFO) is walked by reading; the result is the same as from a file.
TEST(Sources, FifoSourceConvertsLikeAFile) {
  TempDir dir("conv-fifo-in");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);
  std::thread feed([&] {
    const std::vector<std::uint8_t> wav = tone_wav();
    const int fd = open(dir.file("in.wav").c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t at = 0; at < wav.size();) {
      const ssize_t n = write(fd, wav.data() + at, wav.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  const int rc = call_wavtomp3(dir.file("in.wav"), dir.file("out.mp3"));
  feed.join();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir.file("out.mp3")), expected);
}

#ifdef CMDHOST
// A host killed in the middle of a conversion leaves nothing in the destination's folder: the MP3
// being written has no name until it is complete. The source is a FIFO that is fed a second of
// audio and then kept open, so the conversion is surely under way when the kill comes.
TEST(Destinations, KilledConversionLeavesNoTemporaryFile) {
  TempDir dir("conv-killed");
  const int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system has no unnamed files (O_TMPFILE)";
  close(probe);
  ASSERT_EQ(mkfifo(dir.file("in.wav").c_str(), 0600), 0);
  signal(SIGPIPE, SIG_IGN);
  const std::string line = "WAVTOMP3 \"" + dir.file("in.wav") + "\", \"" + dir.file("out.mp3") + "\"";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(CMDHOST, CMDHOST, AUDIOCMD_MODULE, "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const int feed = open(dir.file("in.wav").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  WavLayout streamed;  // a streaming writer's header: the data runs to the end of the file
  streamed.data_size_field = 0xFFFFFFFF;
  const std::vector<std::uint8_t> wav = make_wav(streamed, make_tone(44100, 44100, {440, 1250}));
  for (std::size_t at = 0; at < wav.size();) {
    const ssize_t n = write(feed, wav.data() + at, wav.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  // Wait until the converter holds a file in the folder besides its source.
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  bool writing = false;
  for (int waited = 0; waited < 5000 && !writing; waited += 10) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fd_dir, ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind(dir.path().string() + "/", 0) == 0 && target != dir.file("in.wav")) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(feed);
  ASSERT_TRUE(writing) << "the conversion never opened its output";
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in.wav"}));
}
#endif

}  // namespace
}  // namespace audiocmd::test
