// SPDX-License-Identifier: MIT
// Where WAVTOMP3 writes: never over its own source; through a symbolic link, into a FIFO, with ordinary
// permissions; and reading from a source that cannot seek.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/module_loader.h"
#include "tests/support/mp3_decode.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone.h"
#include "tests/support/wav_fixture.h"

namespace audiocmd::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrames = 20000;
const std::vector<std::uint8_t> kPrecious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};

// A long input (70 s) is encoded in segments on several CPUs, and its tag frame is written last.
constexpr std::size_t kLongFrames = 70 * 44100;

std::vector<std::uint8_t> tone_wav(std::size_t frames = kFrames) {
  WavLayout l;
  l.before_data = {{"LIST", std::vector<std::uint8_t>(26, 'x')}, {"junk", {1, 2, 3}}};
  return make_wav(l, make_tone(frames, 44100, {440, 1250}));
}

// The reference result: the same WAV converted from a plain file to a plain file.
std::vector<std::uint8_t> reference_mp3(const TempDir& dir, std::size_t frames = kFrames) {
  write_file(dir.file("ref.wav"), tone_wav(frames));
  EXPECT_EQ(shared_module().wavtomp3(dir.file("ref.wav"), dir.file("ref.mp3")), 0);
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

// Writing the MP3 over its own WAV file would lose the recording: refused, however the two paths
// reach the one file.
TEST(Destinations, TheSourceItselfIsRefused) {
  TempDir dir("conv-same");
  const std::vector<std::uint8_t> wav = tone_wav();
  write_file(dir.file("take.wav"), wav);
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("take.wav", dir.path() / "symlink.wav");
  fs::create_hard_link(dir.path() / "take.wav", dir.path() / "hardlink.wav");
  const std::vector<std::string> entries = dir.entries();
  const struct {
    const char* source;
    const char* destination;
  } cases[] = {
      {"take.wav", "take.wav"},         // the same name
      {"take.wav", "sub/../take.wav"},  // another spelling
      {"take.wav", "symlink.wav"},      // a symbolic link to the source
      {"symlink.wav", "take.wav"},      // the source through a symbolic link
      {"take.wav", "hardlink.wav"},     // a hard link: same device and inode
      {"hardlink.wav", "symlink.wav"},  // both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    EXPECT_EQ(shared_module().wavtomp3(dir.file(c.source), dir.file(c.destination)), EINVAL);
    EXPECT_EQ(read_file(dir.file("take.wav")), wav);
    EXPECT_EQ(dir.entries(), entries);
    EXPECT_TRUE(fs::is_symlink(dir.path() / "symlink.wav"));
    EXPECT_EQ(fs::hard_link_count(dir.path() / "take.wav"), 2u);
  }
}

// A racer swaps the destination between a plain file and a link to the source as fast as it can,
// each conversion of a bounded run meeting it somewhere in the swap: the conversion writes the plain
// file or refuses (EINVAL: it opened the source; EAGAIN: the name kept changing under the open),
// and the source is never what gets replaced.
TEST(Destinations, SourceSwappedInUnderTheOpenIsNeverReplaced) {
  TempDir dir("conv-race");
  const std::vector<std::uint8_t> wav = make_wav({}, make_tone(4410, 44100, {440, 1250}));
  write_file(dir.file("in.wav"), wav);
  const std::string destination = dir.file("out.mp3");
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string link = dir.file("link.tmp"), plain = dir.file("plain.tmp");
    while (!stop.load()) {
      (void)!symlink("in.wav", link.c_str());
      (void)!rename(link.c_str(), destination.c_str());
      const int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      (void)!rename(plain.c_str(), destination.c_str());
    }
  });
  int written = 0, refused = 0;
  for (int run = 0; run < 200; ++run) {
    const int rc = shared_module().wavtomp3(dir.file("in.wav"), destination);
    EXPECT_TRUE(rc == 0 || rc == EINVAL || rc == EAGAIN) << "run " << run << ": " << rc;
    (rc == 0 ? written : refused) += 1;
    if (read_file(dir.file("in.wav")) != wav || fs::is_symlink(dir.path() / "in.wav")) {
      ADD_FAILURE() << "the source was replaced in run " << run;
      break;
    }
  }
  stop = true;
  racer.join();
  RecordProperty("written", written);
  RecordProperty("refused", refused);
}

// Destinations that another user of the machine (uid 65533) prepared in a shared folder (root's,
// mode 1777), met by a user (uid 65534) converting there: each is opened as the kernel opens it
// for that user's shell `>`, under this machine's fs.protected_symlinks and fs.protected_regular,
// so a planted link reaches only what that user could write through it anyway, a block device is
// never written, and a refusal leaves every file as it was. The user runs in a forked child; the
// test plants the files as root.
TEST(Destinations, HostileDestinationsAreOpenedAsTheKernelOpensThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as other users";
  constexpr uid_t kUser = 65534, kOther = 65533;
  const auto sysctl = [](const char* name) { return std::atoi(read_file<std::string>(name).c_str()); };
  const bool protected_symlinks = sysctl("/proc/sys/fs/protected_symlinks") != 0;
  const bool protected_regular = sysctl("/proc/sys/fs/protected_regular") != 0;
  RecordProperty("protected_symlinks", protected_symlinks);
  RecordProperty("protected_regular", protected_regular);

  TempDir dir("conv-hostile");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  for (fs::path at = dir.path().parent_path(); at != at.root_path(); at = at.parent_path()) {
    if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << at << " is closed to other users";
  }
  const auto folder = [&](const char* name, mode_t mode, uid_t owner) {
    const std::string path = dir.file(name);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const auto file = [&](const char* name, mode_t mode, uid_t owner) {
    write_file(dir.file(name), kPrecious);
    ASSERT_EQ(chown(dir.file(name).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
  };
  const auto planted_link = [&](const char* name, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
    ASSERT_EQ(lchown(dir.file(name).c_str(), kOther, kOther), 0);
  };
  write_file(dir.file("in.wav"), tone_wav());
  folder("shared", 01777, 0);  // the shared folder, as /tmp
  folder("open", 0777, 0);     // writable by all, not sticky
  folder("home", 0700, kUser);
  file("open/root-only", 0600, 0);
  file("home/own.txt", 0600, kUser);
  file("home/read-only.mp3", 0444, kUser);
  file("shared/planted.mp3", 0666, kOther);
  planted_link("shared/to-root-only", dir.file("open/root-only"));
  planted_link("shared/to-own", dir.file("home/own.txt"));
  planted_link("shared/dangling", dir.file("open/new.mp3"));
  const LoopDevice loop(dir.file("disk.img"), 1 << 20);
  struct stat device;
  const bool have_device = !loop.device.empty() && stat(loop.device.c_str(), &device) == 0;
  if (have_device) {
    ASSERT_EQ(mknod(dir.file("home/disk").c_str(), S_IFBLK | 0600, device.st_rdev), 0);
    ASSERT_EQ(chown(dir.file("home/disk").c_str(), kUser, kUser), 0);
    planted_link("shared/to-disk", dir.file("home/disk"));
  }

  const struct {
    const char* what;
    const char* destination;
    const char* target;  // the file the destination reaches
    int expected;        // 0: written
    bool device;
  } cases[] = {
      {"a planted link to a root-only file", "shared/to-root-only", "open/root-only", EACCES, false},
      {"a planted link to the user's own file", "shared/to-own", "home/own.txt",
       protected_symlinks ? EACCES : 0, false},
      {"a planted dangling link", "shared/dangling", "open/new.mp3", protected_symlinks ? EACCES : 0, false},
      {"the user's own read-only file", "home/read-only.mp3", "home/read-only.mp3", EACCES, false},
      {"another user's file in the shared folder", "shared/planted.mp3", "shared/planted.mp3",
       protected_regular ? EACCES : EPERM, false},
      {"a block device", "home/disk", nullptr, EINVAL, true},
      {"a planted link to a block device", "shared/to-disk", nullptr, protected_symlinks ? EACCES : EINVAL,
       true},
  };
  const auto names = [&](const char* sub) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path() / sub))
      found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.device && !have_device) {
      ADD_FAILURE() << "no loop device could be attached (losetup) for this row";
      continue;
    }
    const std::vector<std::string> before[] = {names("shared"), names("open"), names("home")};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(250);
      _exit(shared_module().wavtomp3(dir.file("in.wav"), dir.file(c.destination)) & 0xFF);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 250) << "cannot become uid " << kUser;
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
    if (c.device) {
      EXPECT_EQ(read_file(loop.image), std::vector<std::uint8_t>(1 << 20, 0)) << "the device was written";
    } else if (c.expected == 0) {
      EXPECT_TRUE(read_file(dir.file(c.target)) == expected) << "not the MP3";
    } else if (std::string(c.target) != "open/new.mp3") {
      EXPECT_EQ(read_file(dir.file(c.target)), kPrecious) << "changed though refused";
    } else {
      EXPECT_FALSE(fs::exists(dir.file(c.target))) << "made though refused";
    }
    // Nothing else appears; a refusal leaves every folder as it was.
    std::vector<std::string> after[] = {names("shared"), names("open"), names("home")};
    if (c.expected == 0 && std::string(c.target) == "open/new.mp3")
      after[1].erase(std::remove(after[1].begin(), after[1].end(), "new.mp3"), after[1].end());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]);
  }
}

TEST(Destinations, SymbolicLinkIsFollowedAndKept) {
  TempDir dir("conv-link");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  write_file(dir.file("in.wav"), tone_wav());
  fs::create_directory(dir.path() / "music");
  write_file(dir.file("music/song.mp3"), {'o', 'l', 'd'});
  fs::create_symlink("music/song.mp3", dir.path() / "link.mp3");
  fs::create_symlink("music/new.mp3", dir.path() / "dangling.mp3");

  ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("link.mp3")), 0);
  ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("dangling.mp3")), 0);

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
  const int new_rc = shared_module().wavtomp3(dir.file("in.wav"), dir.file("new.mp3"));
  const int old_rc = shared_module().wavtomp3(dir.file("in.wav"), dir.file("old.mp3"));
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
  const int rc = shared_module().wavtomp3(dir.file("in.wav"), dir.file("pipe"));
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

// Runs `body` in a child process with SIGPIPE's default action, so a stray SIGPIPE kills it. The
// child's exit code is what body returns; 200 when SIGPIPE is left blocked or pending on the thread.
pid_t start_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGPIPE, SIG_DFL);
  const int rc = body();
  sigset_t mask, pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  _exit(sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE) ? 200 : rc & 0xFF);
}

// The child's wait status, or -1 (and the child killed) when it has not ended within a minute: a
// writer that holds a read end of its own FIFO blocks forever once its reader has left.
int wait_or_kill(pid_t pid) {
  int status = 0;
  for (int waited = 0; waited < 60000; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Reads up to `limit` bytes from `fd` (to its end when SIZE_MAX), then closes it.
std::vector<std::uint8_t> read_then_leave(int fd, std::size_t limit) {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[8192];
  while (got.size() < limit) {
    const ssize_t n = read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  close(fd);
  return got;
}

// Devices, pipes and FIFOs are written in place, write-only. /dev/stdout and /dev/fd/1 reach a pipe
// through links whose targets ("pipe:[N]") are no paths; a reader that leaves ends the call with
// EPIPE, and the host is neither killed by SIGPIPE nor left with it blocked or pending.
TEST(Destinations, PipesAndFifosWrittenInPlace) {
  constexpr std::size_t kAll = SIZE_MAX;
  const struct {
    const char* name;
    const char* destination;  // nullptr: a FIFO in the test's folder
    std::size_t reader_takes;
    int expected;
  } cases[] = {
      {"/dev/stdout on a pipe", "/dev/stdout", kAll, 0},
      {"/dev/fd/1 on a pipe", "/dev/fd/1", kAll, 0},
      {"/dev/stdout, reader gone at once", "/dev/stdout", 0, EPIPE},
      {"FIFO, reader leaves part-way", nullptr, 1000, EPIPE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("conv-pipe");
    // A reader that leaves early faces more MP3 than a pipe holds (64 KiB), so writes must fail.
    write_file(dir.file("in.wav"),
               c.reader_takes == kAll ? tone_wav() : make_wav({}, make_tone(44100 * 20, 44100, {440, 1250})));
    pid_t child = -1;
    int reader = -1;
    if (c.destination != nullptr) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      child = start_child([&] {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        return shared_module().wavtomp3(dir.file("in.wav"), c.destination);
      });
      close(fds[1]);
      reader = fds[0];
    } else {
      ASSERT_EQ(mkfifo(dir.file("out.mp3").c_str(), 0600), 0);
      // The reader is there before the conversion looks for one (a FIFO without is ENXIO at once),
      // and reads once the MP3 comes (before any writer, a read would meet the end at once).
      reader = open(dir.file("out.mp3").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      child = start_child([&] {
        close(reader);  // the reader's alone, so that its leaving shows
        return shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3"));
      });
      pollfd coming = {reader, POLLIN, 0};
      ASSERT_EQ(poll(&coming, 1, 60000), 1) << "no MP3 came";
      fcntl(reader, F_SETFL, 0);
    }
    ASSERT_GE(child, 0);
    ASSERT_GE(reader, 0);
    const std::vector<std::uint8_t> received = read_then_leave(reader, c.reader_takes);
    const int status = wait_or_kill(child);

    ASSERT_NE(status, -1) << "the conversion never ended after its reader left";
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 200) << "SIGPIPE left blocked or pending";
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
    if (c.expected == 0) {
      write_file(dir.file("got.mp3"), received);
      const DecodedAudio mp3 = decode_mp3(dir.file("got.mp3"));
      EXPECT_EQ(mp3.error, "");
      EXPECT_EQ(mp3.channels, 2);
      EXPECT_GE(mp3.frames(), kFrames);
    }
  }
}

// A regular file reached through a descriptor the host was given (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) is written in place as that descriptor's file, from the descriptor's offset,
// never beside the name its link shows: a deleted file gets the MP3 through its descriptor and no
// file "... (deleted)" appears; output written through the descriptor before and after the MP3
// stays around it; a descriptor that appends is appended to (as a stream: no tag frame). Refused: a
// read-only descriptor (EBADF), one the host opened for itself (close-on-exec: EINVAL), and another
// process's deleted file, which has no name to replace (ENOENT).
TEST(Destinations, DescriptorsOfRegularFilesWrittenInPlace) {
  enum class Kind { plain, deleted, appending, read_only, own, other_process, stdout_in_child };
  const std::string before = "before\n", after = "after\n";
  const struct {
    const char* name;
    Kind kind;
    std::string (*destination)(int fd, pid_t holder);
    int expected;
    std::size_t frames = kFrames;
  } cases[] = {
      {"/dev/fd/N on a file", Kind::plain, [](int fd, pid_t) { return "/dev/fd/" + std::to_string(fd); }, 0},
      {"/proc/self/fd/N on a deleted file", Kind::deleted,
       [](int fd, pid_t) { return "/proc/self/fd/" + std::to_string(fd); }, 0},
      {"/proc/<pid>/fd/N appending", Kind::appending,
       [](int fd, pid_t) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }, 0},
      {"/dev/fd/N read-only", Kind::read_only, [](int fd, pid_t) { return "/dev/fd/" + std::to_string(fd); },
       EBADF},
      {"/dev/fd/N the host opened for itself", Kind::own,
       [](int fd, pid_t) { return "/dev/fd/" + std::to_string(fd); }, EINVAL},
      {"/proc/<other pid>/fd/N on a deleted file", Kind::other_process,
       [](int fd, pid_t holder) { return "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd); },
       ENOENT},
      {"/dev/stdout on a file, output before and after", Kind::stdout_in_child,
       [](int, pid_t) { return std::string("/dev/stdout"); }, 0},
      {"/dev/stdout on a file, output before and after, a long input", Kind::stdout_in_child,
       [](int, pid_t) { return std::string("/dev/stdout"); }, 0, kLongFrames},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("conv-fd");
    const std::vector<std::uint8_t> expected = reference_mp3(dir, c.frames);
    write_file(dir.file("in.wav"), tone_wav(c.frames));
    write_file(dir.file("out.mp3"), kPrecious);
    // As a shell hands them over: no close-on-exec, write-only for `>`.
    const int flags = c.kind == Kind::read_only         ? O_RDONLY
                      : c.kind == Kind::appending       ? O_RDWR | O_APPEND
                      : c.kind == Kind::own             ? O_RDWR | O_CLOEXEC
                      : c.kind == Kind::stdout_in_child ? O_WRONLY | O_TRUNC
                                                        : O_RDWR | O_TRUNC;
    const int fd = open(dir.file("out.mp3").c_str(), flags);
    ASSERT_GE(fd, 0);
    if (c.kind == Kind::deleted || c.kind == Kind::other_process) {
      ASSERT_EQ(unlink(dir.file("out.mp3").c_str()), 0);
      ASSERT_EQ(pwrite(fd, kPrecious.data(), kPrecious.size(), 0), static_cast<ssize_t>(kPrecious.size()));
    }
    pid_t holder = -1;  // another process holding the file open
    if (c.kind == Kind::other_process) {
      holder = fork();
      ASSERT_GE(holder, 0);
      if (holder == 0) {
        pause();
        _exit(0);
      }
    }
    const std::vector<std::string> entries = dir.entries();
    int rc = -1;
    if (c.kind == Kind::stdout_in_child) {
      const pid_t child = start_child([&] {
        dup2(fd, STDOUT_FILENO);
        if (write(STDOUT_FILENO, before.data(), before.size()) != static_cast<ssize_t>(before.size()))
          return 201;
        const int result = shared_module().wavtomp3(dir.file("in.wav"), c.destination(fd, holder));
        if (write(STDOUT_FILENO, after.data(), after.size()) != static_cast<ssize_t>(after.size()))
          return 201;
        return result;
      });
      const int status = wait_or_kill(child);
      ASSERT_TRUE(WIFEXITED(status));
      rc = WEXITSTATUS(status);
    } else {
      rc = shared_module().wavtomp3(dir.file("in.wav"), c.destination(fd, holder));
    }
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    const int reader = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<std::uint8_t> got(static_cast<std::size_t>(lseek(reader, 0, SEEK_END)));
    ASSERT_EQ(pread(reader, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
    close(reader);
    close(fd);
    EXPECT_EQ(dir.entries(), entries) << "a file was made or left beside the destination";
    EXPECT_EQ(rc, c.expected);

    if (c.expected != 0) {
      EXPECT_EQ(got, kPrecious);
    } else if (c.kind == Kind::appending) {
      ASSERT_GT(got.size(), kPrecious.size());
      EXPECT_TRUE(std::equal(kPrecious.begin(), kPrecious.end(), got.begin()))
          << "the earlier content is gone";
      write_file(dir.file("appended.mp3"), {got.begin() + static_cast<long>(kPrecious.size()), got.end()});
      const DecodedAudio mp3 = decode_mp3(dir.file("appended.mp3"));
      EXPECT_EQ(mp3.error, "");
      EXPECT_GE(mp3.frames(), kFrames);
    } else if (c.kind == Kind::stdout_in_child) {
      std::vector<std::uint8_t> around(before.begin(), before.end());
      around.insert(around.end(), expected.begin(), expected.end());
      around.insert(around.end(), after.begin(), after.end());
      EXPECT_TRUE(got == around) << "not the output before, the MP3 a plain file gets, then the output after";
    } else {
      EXPECT_TRUE(got == expected) << "not the MP3 a plain file gets";
    }
  }
}

// Where no file can be made beside the destination (procfs makes none), the errno is the
// destination's own, not that of the temporary file: an existing file that cannot be replaced is
// EACCES (root may open /proc/version for writing, yet no file can take its place), a new one the
// folder cannot hold ENOENT. Nothing is written to the file.
TEST(Destinations, PlacesThatHoldNoNewFileGiveTheDestinationsErrno) {
  TempDir dir("conv-proc");
  write_file(dir.file("in.wav"), tone_wav());
  const std::string version = read_file<std::string>("/proc/version");
  const struct {
    const char* destination;
    int expected;
  } cases[] = {
      {"/proc/version", EACCES},
      {"/proc/audiocmd-new.mp3", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    EXPECT_EQ(shared_module().wavtomp3(dir.file("in.wav"), c.destination), c.expected);
  }
  EXPECT_EQ(read_file<std::string>("/proc/version"), version);
}

// A FAT file system through FUSE in the folder "fat" of `dir`, unmounted on destruction: it keeps
// no modes and has no unnamed files (O_TMPFILE).
struct FatMount {
  explicit FatMount(const TempDir& dir) : at(dir.file("fat")) {
    fs::create_directory(at);
    mounted = run_process({"mkfs.fat", "-C", dir.file("fat.img"), "2048"}).exit_code == 0 &&
              run_process({"fusefat", "-o", "rw+", dir.file("fat.img"), at}).exit_code == 0;
  }
  ~FatMount() {
    if (mounted) run_process({"fusermount", "-u", at});
  }
  std::string at;
  bool mounted = false;
};

// A FAT file system through FUSE keeps no modes: its fchmod fails with ENOSYS. The mode is best
// effort, so the conversion still succeeds there, new file or replaced one.
TEST(Destinations, FileSystemWithoutModes) {
  TempDir dir("conv-fat");
  const std::vector<std::uint8_t> expected = reference_mp3(dir);
  write_file(dir.file("in.wav"), tone_wav());
  const FatMount fat(dir);
  if (!fat.mounted) GTEST_SKIP() << "no FAT file system through FUSE here (mkfs.fat, fusefat, /dev/fuse)";
  write_file(dir.file("fat/old.mp3"), {'o', 'l', 'd'});
  ASSERT_NE(chmod(dir.file("fat/old.mp3").c_str(), 0600), 0) << "this FAT mount keeps modes after all";

  EXPECT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("fat/new.mp3")), 0);
  EXPECT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("fat/old.mp3")), 0);
  EXPECT_EQ(read_file(dir.file("fat/new.mp3")), expected);
  EXPECT_EQ(read_file(dir.file("fat/old.mp3")), expected);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "fat"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.mp3", "old.mp3"}));
}

// A write that fails reports the stream's own errno, also when it fails as the stream's last
// buffered block goes out (the flush before the tag frame is written): EFBIG under a file-size
// limit, ENOSPC on a full disk. Each case runs in a child: the size limit (with SIGXFSZ's default
// action, which would end the host, and the signal neither blocked nor pending afterwards), or a
// small tmpfs mounted in a private mount namespace.
TEST(WriteFailures, LastBlockReportsTheStreamsErrno) {
  TempDir dir("conv-lastblock");
  const std::vector<std::uint8_t> wav = make_wav({}, make_tone(44100 * 3, 44100, {440, 1250}));
  write_file(dir.file("in.wav"), wav);
  ASSERT_EQ(shared_module().wavtomp3(dir.file("in.wav"), dir.file("ref.mp3")), 0);
  const std::size_t size = read_file(dir.file("ref.mp3")).size();
  fs::remove(dir.path() / "ref.mp3");
  constexpr std::size_t kPage = 4096;  // tmpfs allocates, and stdio writes its buffer, in pages
  ASSERT_NE(size % kPage, 0u);
  fs::create_directory(dir.path() / "out");

  enum class Limit { file_size, disk };
  const struct {
    const char* name;
    Limit limit;
    std::size_t room;  // bytes the MP3 may take
    int expected;
  } cases[] = {
      {"size limit, last block", Limit::file_size, size - 1, EFBIG},
      {"size limit, mid-stream", Limit::file_size, 2 * kPage, EFBIG},
      {"disk full, last block", Limit::disk, size / kPage * kPage, ENOSPC},
      {"disk full, mid-stream", Limit::disk, 2 * kPage, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_dir = dir.file("out");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.limit == Limit::disk) {
        // A private mount namespace (a user namespace too, where we are not root) for the tmpfs.
        if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(201);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(201);
        // One page more for the old destination.
        const std::string options = "size=" + std::to_string(c.room + kPage);
        if (mount("audiocmd-test", out_dir.c_str(), "tmpfs", 0, options.c_str()) != 0) _exit(201);
      } else {
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{c.room, c.room};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      write_file(out_dir + "/out.mp3", kPrecious);
      const int rc = shared_module().wavtomp3(dir.file("in.wav"), out_dir + "/out.mp3");
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
      const bool untouched = read_file(out_dir + "/out.mp3") == kPrecious && names.size() == 1;
      sigset_t mask, pending;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      sigpending(&pending);
      if (sigismember(&mask, SIGXFSZ) || sigismember(&pending, SIGXFSZ)) _exit(203);
      _exit(untouched ? rc & 0xFF : 202);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 201) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace here";
    EXPECT_NE(WEXITSTATUS(status), 202) << "the destination changed or a file was left beside it";
    EXPECT_NE(WEXITSTATUS(status), 203) << "SIGXFSZ left blocked or pending";
    EXPECT_EQ(WEXITSTATUS(status), c.expected);
  }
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
  const int rc = shared_module().wavtomp3(dir.file("in.wav"), dir.file("out.mp3"));
  feed.join();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir.file("out.mp3")), expected);
}

// Runs WAVTOMP3 in cmdhost from a FIFO source in `dir` to `destination`, fed a second of audio and
// then kept open, so the conversion is surely under way; kills the host (SIGKILL) once it holds a
// file in `folder` besides its source. Returns the host's process id, or -1 when the conversion
// never opened its output.
pid_t kill_mid_conversion(const TempDir& dir, const std::string& folder, const std::string& destination) {
  const std::string fifo = dir.file("killed-in.wav");
  if (mkfifo(fifo.c_str(), 0600) != 0) return -1;
  signal(SIGPIPE, SIG_IGN);
  Child host({AUDIOCMD_CMDHOST, AUDIOCMD_MODULE, "-c", "WAVTOMP3 \"" + fifo + "\", \"" + destination + "\""});
  const pid_t pid = host.pid();
  const int feed = open(fifo.c_str(), O_WRONLY);
  if (feed < 0) return -1;
  WavLayout streamed;  // a streaming writer's header: the data runs to the end of the file
  streamed.data_size_field = 0xFFFFFFFF;
  const std::vector<std::uint8_t> wav = make_wav(streamed, make_tone(44100, 44100, {440, 1250}));
  for (std::size_t at = 0; at < wav.size();) {
    const ssize_t n = write(feed, wav.data() + at, wav.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  bool writing = false;
  for (int waited = 0; waited < 5000 && !writing; waited += 10) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fd_dir, ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind(folder + "/", 0) == 0 && target != fifo) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  host.wait();
  close(feed);
  fs::remove(fifo);
  return writing ? pid : -1;
}

// A host killed in the middle of a conversion leaves nothing in the destination's folder: the MP3
// being written has no name until it is complete.
TEST(Destinations, KilledConversionLeavesNoTemporaryFile) {
  TempDir dir("conv-killed");
  const int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
  if (probe < 0) GTEST_SKIP() << "this file system has no unnamed files (O_TMPFILE)";
  close(probe);
  ASSERT_GT(kill_mid_conversion(dir, dir.path().string(), dir.file("out.mp3")), 0)
      << "the conversion never opened its output";
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// The MP3 is synced before it replaces the destination, and the folder after: traced with strace in
// cmdhost, the temporary file's last write comes before its fsync, the fsync before the rename,
// and the folder's fsync after it. With an unnamed file (O_TMPFILE) and with a named one (FAT).
TEST(Destinations, SyncedBeforeItReplacesTheDestination) {
  TempDir dir("conv-fsync");
  write_file(dir.file("in.wav"), tone_wav());
  const FatMount fat(dir);
  for (const std::string& folder : {dir.path().string(), fat.at}) {
    SCOPED_TRACE(folder);
    if (folder == fat.at && !fat.mounted) continue;
    const std::string out = folder + "/out.mp3";
    const ProcessResult traced =
        run_process({"strace", "-f", "-qq", "-o", dir.file("trace.txt"), "-e",
                     "trace=openat,write,fsync,fdatasync,close,rename,renameat,renameat2", AUDIOCMD_CMDHOST,
                     AUDIOCMD_MODULE, "-c", "WAVTOMP3 \"" + dir.file("in.wav") + "\", \"" + out + "\""});
    if (traced.exit_code != 0 && (traced.exit_code == 127 || traced.err.find("ptrace") != std::string::npos))
      GTEST_SKIP() << "no strace, or no ptrace here: " << traced.err;
    ASSERT_EQ(traced.exit_code, 0) << traced.err;
    // Each line: "PID call(args) = result". Positions of the events, in order.
    std::vector<std::string> calls;
    {
      const std::string text = read_file<std::string>(dir.file("trace.txt"));
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const std::size_t call = line.find_first_not_of(' ', line.find(' '));
        if (call != std::string::npos) calls.push_back(line.substr(call));
        at = end + 1;
      }
    }
    std::string fd;
    long last_write = -1, sync = -1, closed = -1, renamed = -1, folder_sync = -1;
    for (long i = 0; i < static_cast<long>(calls.size()); ++i) {
      const std::string& c = calls[i];
      if (fd.empty() && c.rfind("openat(", 0) == 0 && c.find("= -1") == std::string::npos &&
          (c.find("O_TMPFILE") != std::string::npos ||
           c.find("\".out.mp3.audiocmd-part.") != std::string::npos)) {
        fd = c.substr(c.rfind("= ") + 2);
      } else if (!fd.empty() && closed < 0) {
        if (c.rfind("write(" + fd + ",", 0) == 0) last_write = i;
        if (c.rfind("fsync(" + fd + ")", 0) == 0 || c.rfind("fdatasync(" + fd + ")", 0) == 0) sync = i;
        if (c.rfind("close(" + fd + ")", 0) == 0) closed = i;
      }
      if (c.rfind("rename", 0) == 0 && c.find(", \"out.mp3\"") != std::string::npos) renamed = i;
      if (renamed >= 0 && i > renamed && folder_sync < 0 && c.rfind("fsync(", 0) == 0) folder_sync = i;
    }
    ASSERT_FALSE(fd.empty()) << "no temporary file opened in the trace";
    EXPECT_GE(last_write, 0);
    EXPECT_GT(sync, last_write) << "the MP3 is not synced after its last write";
    EXPECT_GT(renamed, sync) << "the MP3 replaced the destination before it was synced";
    EXPECT_GT(folder_sync, renamed) << "the folder is not synced after the rename";
  }
}

// Without unnamed files (FAT through FUSE) a killed host leaves its temporary file behind. The next
// conversion to that destination removes it: a file of the temporary files' pattern whose lock no
// process holds. It leaves alone one whose lock another process holds (a conversion still writing
// it, whatever its PID namespace), those of other destinations, and user files that merely look
// alike.
TEST(Destinations, KilledConversionsFileIsRemovedByTheNext) {
  TempDir dir("conv-orphan");
  const FatMount fat(dir);
  if (!fat.mounted) GTEST_SKIP() << "no FAT file system through FUSE here (mkfs.fat, fusefat, /dev/fuse)";
  const auto names_in_fat = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fat.at)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_GT(kill_mid_conversion(dir, fat.at, fat.at + "/out.mp3"), 0)
      << "the conversion never opened its output";
  const std::vector<std::string> left = names_in_fat();
  ASSERT_EQ(left.size(), 1u);
  const std::string prefix = ".out.mp3.audiocmd-part.";
  EXPECT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
  EXPECT_EQ(left[0].size(), prefix.size() + 6) << left[0];

  std::vector<std::string> kept = {
      prefix + "Live01",                  // locked by a live writer
      ".other.mp3.audiocmd-part.abc123",  // another destination's
      ".out.mp3.2024.backup",             // a user's
      ".out.mp3.+99995.abcdef",           // a user's, a number where a process id once stood
      ".out.mp3.99995.abcdef",            // a user's, like the names of an older release
  };
  for (const std::string& name : kept) write_file(fat.at + "/" + name, kPrecious);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(release[1]);
    const int fd = open((fat.at + "/" + kept[0]).c_str(), O_RDWR);
    char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &byte, 1) == 1) (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char locked = 0;
  ASSERT_EQ(read(ready[0], &locked, 1), 1);
  write_file(dir.file("in.wav"), tone_wav());
  const int rc = shared_module().wavtomp3(dir.file("in.wav"), fat.at + "/out.mp3");
  close(release[1]);
  waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0]}) close(fd);
  ASSERT_EQ(locked, 'y') << "the writer could not lock its file";
  EXPECT_EQ(rc, 0);
  kept.push_back("out.mp3");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in_fat(), kept);
  for (const std::string& name : kept) {
    if (name == "out.mp3") continue;
    EXPECT_EQ(read_file(fat.at + "/" + name), kPrecious) << name;
  }
}

}  // namespace
}  // namespace audiocmd::test
