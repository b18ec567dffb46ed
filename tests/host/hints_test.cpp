// SPDX-License-Identifier: MIT
// The words cmdhost gives for a failed command: for each documented failure of each audiocmd
// command, the cause it names (which path is missing, as seen on a real folder) and the hint.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "host/audiocmd_profile.h"
#include "host/names.h"
#include "host/progress.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace cmdhost {
namespace {

using audiocmd::test::read_file;
using audiocmd::test::TempDir;
using audiocmd::test::write_file;

// Sets the type tag together with the one value member that belongs to it. The tag matters,
// because explain_failure tells apart calls of the same name by their parameters.
Argument str(const std::string& s) {
  Argument a;
  a.type = TypeCode::kString;
  a.string = s;
  return a;
}
Argument l(int v) {
  Argument a;
  a.type = TypeCode::kInt32;
  a.int32 = v;
  return a;
}
Argument d(std::uint32_t v) {
  Argument a;
  a.type = TypeCode::kUInt32;
  a.uint32 = v;
  return a;
}

TEST(Hints, EachDocumentedFailureNamesItsCauseAndWhatToDo) {
  TempDir dir("hints");
  const std::string wav = dir.file("in.wav"), file = dir.file("plain");
  write_file(wav, "RIFF");
  write_file(file, "x");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing_dir = dir.file("sub"), long_name(300, 'n');
  const std::vector<Argument> cd = {l(2), d(44100), l(16)};  // a format the recorder takes
  const struct {
    std::string command;
    std::vector<Argument> args;
    int code;
    FailureContext context;
    std::string cause, hint;  // substrings
  } cases[] = {
      // An installed cmdhost points at the system's tools; the build tree's at the private server.
      {"RECORDINIT",
       cd,
       ENODEV,
       {},
       "no audio input can be opened",
       "install and start PulseAudio or PipeWire"},
      {"RECORDINIT", cd, ENODEV, {}, "(ENODEV)", "arecord -l"},
      {"RECORDINIT",
       cd,
       ENODEV,
       {false, "", true},
       "no audio input can be opened",
       "scripts/audio-server.sh"},
      {"RECORDINIT", cd, EBUSY, {}, "in use by another program", "fuser"},
      // Refused before the device is touched: an earlier recording stays as it was.
      {"RECORDINIT",
       {l(2), d(44100), l(12)},
       EINVAL,
       {},
       "format refused: bits per sample must be 8, 16, 24 or 32",
       "nothing changed: a recording already open stays as it was"},
      {"RECORDINIT",
       {l(0), d(44100), l(16)},
       EINVAL,
       {},
       "a recording has at least 1 channel",
       "RECORDINIT 2, 44100, 16"},
      {"RECORDINIT",
       {l(2), d(0), l(16)},
       EINVAL,
       {},
       "samples per second must lie in 100 to 768000",
       "100 to 768000"},
      {"RECORDINIT",
       {l(40000), d(44100), l(16)},
       EINVAL,
       {},
       "exceeds the WAV header's 65535 bytes",
       "nothing changed"},
      // Refused by the input: the new recording is closed again, an earlier one kept as it was.
      {"RECORDINIT",
       {l(6), d(44100), l(16)},
       EINVAL,
       {},
       "the input cannot deliver 6 channels at 44100 Hz with 16 bits per sample",
       "nothing changed"},
      {"RECORDINIT", cd, EIO, {}, "the audio input failed, or no spool file", "TMPDIR"},
      {"RECORDINIT",
       cd,
       ENOSPC,
       {},
       "no spool file for the capture can be made in",
       "point TMPDIR at a folder"},
      {"RECORDINIT", cd, ETIMEDOUT, {}, "the audio server does not answer", "pactl info"},
      {"STARTRECORD",
       {},
       EBADF,
       {},
       "no recording is open: RECORDINIT first (EBADF)",
       "RECORDINIT opens a new one"},
      {"STARTRECORD", {}, ENODEV, {}, "could not start capturing", "pactl info"},
      {"STARTRECORD", {}, EIO, {}, "the audio input is gone", "what was recorded before stays open"},
      {"STARTRECORD", {}, ETIMEDOUT, {}, "does not answer", "STOPANDSAVE saves it"},
      {"STOPANDSAVE",
       {str("x.wav")},
       EBADF,
       {false, "job.bas:4"},
       "no recording is open: RECORDINIT first",
       "the STOPANDSAVE at job.bas:4 saved and closed it"},
      {"STOPANDSAVE",
       {str(missing_dir + "/take.wav")},
       ENOENT,
       {},
       "the folder \"" + missing_dir + "\" does not exist (ENOENT)",
       "mkdir -p \"" + missing_dir + "\""},
      // A file where the path needs a folder: mkdir -p cannot help, the file is named.
      {"STOPANDSAVE",
       {str(file + "/take.wav")},
       ENOTDIR,
       {},
       "\"" + file + "\" is a file, not a folder",
       "move the file \"" + file + "\" away; the recording is still open"},
      {"STOPANDSAVE",
       {str(fifo)},
       ENXIO,
       {},
       "is a FIFO that no program is reading",
       "start the reader first (e.g. cat \"" + fifo +
           "\" > copy &) or give a file name; the recording is still "
           "open"},
      {"STOPANDSAVE",
       {str("/dev/full")},
       ENOSPC,
       {},
       "\"/dev/full\" is a device",
       "the recording is still open"},
      {"STOPANDSAVE", {str(dir.path().string())}, EISDIR, {}, "is a folder, not a file", "/take.wav"},
      {"STOPANDSAVE", {str(dir.file("t.wav"))}, ENOSPC, {}, "no space left", "the recording is still open"},
      {"STOPANDSAVE",
       {str(dir.file(long_name))},
       ENAMETOOLONG,
       {},
       "is 300 bytes long (at most 255)",
       "shorter"},
      {"STOPANDSAVE",
       {str(dir.file("t.wav"))},
       EACCES,
       {},
       "cannot be created there",
       "a folder you can write to"},
      {"STOPANDSAVE",
       {str(dir.file("t.wav"))},
       EIO,
       {true, ""},
       "the take was cut short",
       "STOPANDSAVE again saves it again and closes it"},
      {"STOPANDSAVE",
       {str(dir.file("t.wav"))},
       EIO,
       {},
       "writing \"" + dir.file("t.wav") + "\" failed",
       "the recording is still open"},
      {"WAVTOMP3",
       {str(dir.file("none.wav")), str(dir.file("o.mp3"))},
       ENOENT,
       {},
       "the source \"" + dir.file("none.wav") + "\" does not exist",
       "check the path"},
      {"WAVTOMP3",
       {str(missing_dir + "/a.wav"), str(dir.file("o.mp3"))},
       ENOENT,
       {},
       "the source's folder \"" + missing_dir + "\" does not exist",
       "check the path"},
      {"WAVTOMP3",
       {str(wav), str(missing_dir + "/o.mp3")},
       ENOENT,
       {},
       "the destination's folder \"" + missing_dir + "\" does not exist",
       "mkdir -p"},
      {"WAVTOMP3",
       {str(wav), str(file + "/o.mp3")},
       ENOTDIR,
       {},
       "\"" + file + "\" is a file, not a folder",
       "move the file \"" + file + "\" away"},
      // The same words as for STOPANDSAVE: a FIFO with no reader, a device, an empty path.
      {"WAVTOMP3",
       {str(wav), str(fifo)},
       ENXIO,
       {},
       "is a FIFO that no program is reading",
       "start the reader"},
      {"WAVTOMP3",
       {str(wav), str("/dev/full")},
       ENOSPC,
       {},
       "\"/dev/full\" is a device, not a file on a disk",
       "give a file name"},
      {"WAVTOMP3", {str(wav), str("")}, ENOENT, {}, "the destination's path is empty", "an MP3 file name"},
      {"WAVTOMP3",
       {str(""), str(dir.file("o.mp3"))},
       ENOENT,
       {},
       "the source's path is empty",
       "the WAV file"},
      {"WAVTOMP3",
       {str(dir.path().string()), str(dir.file("o.mp3"))},
       EISDIR,
       {},
       "is a folder, not a WAV file",
       "check the path"},
      {"WAVTOMP3", {str(wav), str(dir.path().string())}, EISDIR, {}, "the destination", "an MP3 file name"},
      {"WAVTOMP3",
       {str(wav), str(dir.file("o.mp3"))},
       EINVAL,
       {},
       "is not a WAV file the converter can read",
       "soxi"},
      {"WAVTOMP3", {str(wav), str(dir.file("o.mp3"))}, ENOTSUP, {}, "(ENOTSUP)", "sox"},
      {"WAVTOMP3", {str(wav), str(dir.file("o.mp3"))}, ENOSPC, {}, "no space left", "left as it was"},
      {"WAVTOMP3", {str(wav), str(dir.file(long_name))}, ENAMETOOLONG, {}, "at most 255", "shorter"},
      {"wavtomp3", {str(wav), str(dir.file("o.mp3"))}, EIO, {}, "or the encoder failed", "left as it was"},
      // A command cmdhost has no table for: strerror, and which string argument names nothing.
      {"OTHER",
       {str(dir.file("none")), l(1)},
       ENOENT,
       {},
       "No such file or directory: \"" + dir.file("none") + "\" does not exist (ENOENT)",
       ""},
      {"OTHER", {}, EPERM, {}, "Operation not permitted (EPERM)", ""},
      // A command of a known name with other parameters is not taken for it.
      {"STOPANDSAVE", {l(1)}, EBADF, {}, "Bad file descriptor (EBADF)", ""},
  };
  for (const auto& c : cases) {
    const Explanation e = explain_failure(c.command, c.args, c.code, c.context);
    EXPECT_NE(e.cause.find(c.cause), std::string::npos) << c.command << " " << c.code << ": " << e.cause;
    if (c.hint.empty())
      EXPECT_EQ(e.hint, "") << c.command;
    else
      EXPECT_NE(e.hint.find(c.hint), std::string::npos) << c.command << " " << c.code << ": " << e.hint;
  }
}

// PULSE_SERVER set names the server that does not answer, where a hint to set it would not help.
TEST(Hints, ASetButDeadPulseServerIsNamed) {
  const std::vector<Argument> cd = {l(2), d(44100), l(16)};
  unsetenv("PULSE_SOURCE");
  setenv("PULSE_SERVER", "unix:/nowhere/native", 1);
  const Explanation e = explain_failure("RECORDINIT", cd, ENODEV);
  unsetenv("PULSE_SERVER");
  EXPECT_NE(e.cause.find("no audio server answers at \"unix:/nowhere/native\", where PULSE_SERVER points"),
            std::string::npos)
      << e.cause;
  EXPECT_NE(e.hint.find("unset PULSE_SERVER"), std::string::npos) << e.hint;
  EXPECT_EQ(e.hint.find("set PULSE_SERVER="), std::string::npos) << e.hint;
}

// The spool's folder as the capture picks it: $TMPDIR, else /var/tmp and then /tmp.
TEST(Hints, TheSpoolFolderIsNamedAsTheCapturePicksIt) {
  const std::vector<Argument> cd = {l(2), d(44100), l(16)};
  // The final 1 replaces a value already set, so the result does not depend on the environment the
  // tests were started in. The folder does not exist, and the message names it all the same.
  setenv("TMPDIR", "/some/where", 1);
  EXPECT_NE(explain_failure("RECORDINIT", cd, ENOSPC).cause.find("made in \"/some/where\""),
            std::string::npos);
  unsetenv("TMPDIR");
  // Without TMPDIR, both fallback folders are named. The variable has to be read on each call: a
  // value kept from the call above would still give /some/where.
  EXPECT_NE(explain_failure("RECORDINIT", cd, ENOSPC).cause.find("made in \"/var/tmp\" or \"/tmp\""),
            std::string::npos);
}

TEST(Hints, NearestNameIsSuggestedOnlyForLikelyTypos) {
  // PAUSE and PRINT share their first letter, so "P" fits both, while "PR" begins only one of
  // them.
  const std::vector<std::string> names = {"RECORDINIT", "STARTRECORD", "STOPANDSAVE", "WAVTOMP3",
                                          "WAIT",       "PAUSE",       "PRINT"};
  // An empty nearest means that no suggestion is made. The rows cover dropped letters, swapped
  // letters as in WIAT, and beginnings of a name such as STOP. Sharing only the end of a name is
  // not enough: MP3 does not suggest WAVTOMP3. Lower-case input gets the name as the list spells
  // it.
  const struct {
    const char* typed;
    const char* nearest;
  } cases[] = {
      {"RECORDINT", "RECORDINIT"},
      {"recordinti", "RECORDINIT"},
      {"STOPSAVE", "STOPANDSAVE"},
      {"WAVTOMP", "WAVTOMP3"},
      {"STARTRECRD", "STARTRECORD"},
      {"PRNT", "PRINT"},
      {"WIAT", "WAIT"},
      {"STOP", "STOPANDSAVE"},
      {"wavto", "WAVTOMP3"},
      {"P", ""},  // too short to tell
      {"PR", "PRINT"},
      {"MP3", ""},
      {"DELETE", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_name(c.typed, names), c.nearest) << c.typed;
}

// The progress line's share of the source: what the process read of it, as a segmented encode reads
// it (descriptors opened at their segment a little before it, read in turn, closed, each by a
// thread that then ends), so that it follows the reading and never runs back; a pipe has none.
TEST(Progress, TheShareOfTheSourceFollowsEveryDescriptorAndNeverRunsBack) {
  TempDir dir("progress");
  const std::string source = dir.file("src.wav");
  constexpr std::size_t kSize = 1 << 20, kQuarter = kSize / 4;
  write_file(source, std::string(kSize, 'x'));
  SourceProgress progress(source);
  EXPECT_DOUBLE_EQ(progress.fraction().value_or(-1), 0);
  int first = -1, second = -1;
  const struct {
    const char* what;
    std::function<void()> step;
    double share;  // of the source read so far
  } steps[] = {
      {"the second segment opens 4 KiB before its start and reads a quarter",
       [&] {
         second = open(source.c_str(), O_RDONLY);
         std::string buf(kQuarter + 4096, '\0');
         ASSERT_EQ(pread(second, buf.data(), buf.size(), kSize / 2 - 4096), static_cast<ssize_t>(buf.size()));
         ASSERT_EQ(lseek(second, kSize / 2 + kQuarter, SEEK_SET), static_cast<off_t>(kSize / 2 + kQuarter));
       },
       (kQuarter + 4096.0) / kSize},
      {"the first segment reads a quarter from the start",
       [&] {
         first = open(source.c_str(), O_RDONLY);
         std::string buf(kQuarter, '\0');
         ASSERT_EQ(read(first, buf.data(), buf.size()), static_cast<ssize_t>(kQuarter));
       },
       (2 * kQuarter + 4096.0) / kSize},
      {"the second reads to the end and closes",
       [&] {
         std::string buf(kQuarter, '\0');
         ASSERT_EQ(read(second, buf.data(), buf.size()), static_cast<ssize_t>(kQuarter));
         close(second);
       },
       (3 * kQuarter + 4096.0) / kSize},
      {"the first reads the rest of its half and closes",
       [&] {
         std::string buf(kQuarter, '\0');
         ASSERT_EQ(read(first, buf.data(), buf.size()), static_cast<ssize_t>(kQuarter));
         close(first);
       },
       1},
      {"what is read again counts no further",
       [&] { EXPECT_EQ(std::string(read_file<std::string>(source)).size(), kSize); }, 1},
  };
  double before = 0;
  for (const auto& s : steps) {
    std::thread(s.step).join();
    const double share = progress.fraction().value_or(-1);
    EXPECT_NEAR(share, s.share, 0.01) << s.what;
    EXPECT_GE(share, before) << s.what;
    before = share;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_FALSE(SourceProgress("/proc/self/fd/" + std::to_string(fds[0])).fraction()) << "a pipe";
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace cmdhost
