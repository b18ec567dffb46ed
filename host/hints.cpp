// SPDX-License-Identifier: MIT
#include "host/hints.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.h"
namespace cmdhost {

namespace {

std::string quoted(const std::string& s) {
  return "\"" + s + "\"";
}

bool exists(const std::string& path) {
  struct stat st {};
  // The empty path is ruled out before stat(). A path that stat() cannot reach, for example
  // through a folder without search permission, also counts as not existing.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  // st_mode is looked at only after stat() succeeded. A link to a folder counts as a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first folder on the way to `folder` that exists as something other than a folder, or "".
std::string file_in_the_way(const std::string& folder) {
  // Starts with `folder` itself, so a file standing exactly where the folder should be is found in
  // the first round.
  for (std::string f = folder; f != "." && f != "/"; f = audiocmd::folder_of(f)) {
    if (exists(f) && !is_folder(f)) return f;
    // The first existing folder ends the search: what is below it is merely missing and could be
    // created.
    if (is_folder(f)) return "";
  }
  return "";
}

// Words for a folder that cannot hold a new file because it (or a folder above it) is missing or is
// a file; empty when the folder exists.
std::string missing_folder(const std::string& folder, const std::string& whose) {
  if (is_folder(folder)) return "";
  // With "/a/b" a file, asking for "/a/b/c" gives: the folder "/a/b/c" cannot exist: "/a/b" is a
  // file, not a folder. Creating folders would not help there, so this is tested before the plain
  // "does not exist".
  if (const std::string file = file_in_the_way(folder); !file.empty())
    return whose + " " + quoted(folder) + " cannot exist: " + quoted(file) + " is a file, not a folder";
  return whose + " " + quoted(folder) + " does not exist";
}

// Words for a path whose length the system refuses.
std::string too_long(const std::string& path) {
  std::size_t longest = 0;
  // `<=` lets the part after a trailing slash be measured too, as length 0. The loop still ends,
  // because start is always at least one past the previous end.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  // Two limits lead to the same errno: one on a single name and one on the whole path. A name over
  // its limit is reported first; otherwise the whole path's length is given.
  if (longest > NAME_MAX)
    return "a name in " + quoted(path) + " is " + std::to_string(longest) + " bytes long (at most " +
           std::to_string(NAME_MAX) + ")";
  return quoted(path) + " is " + std::to_string(path.size()) + " bytes long (a path may have at most " +
         std::to_string(PATH_MAX - 1) + ")";
}

// Words for a file that could not be created or replaced at `path`; empty when nothing is seen.
std::string cannot_write(const std::string& path, const std::string& what) {
  const std::string folder = audiocmd::folder_of(path);
  // The folder test comes first because a folder also exists and may also be unwritable, and
  // permission would then be named as the wrong cause.
  if (is_folder(path)) return what + " " + quoted(path) + " is a folder, not a file";
  if (exists(path) && access(path.c_str(), W_OK) != 0) return "no permission to replace " + quoted(path);
  // A missing folder is passed over here; missing_folder() has the words for that.
  if (is_folder(folder) && access(folder.c_str(), W_OK | X_OK) != 0)
    return "no permission to create files in the folder " + quoted(folder);
  return "";
}

// For causes looked up on disk: the state there may show nothing wrong by the time it is examined,
// and the sentence still needs a cause.
std::string nonempty_or(std::string words, const std::string& otherwise) {
  return words.empty() ? otherwise : words;
}

// Ends the STOPANDSAVE hints for failures that leave the recording open, so that a refused path is
// not taken for a lost take.
const char kRecordingKept[] =
    "the recording is still open and nothing is lost: STOPANDSAVE again with a good path saves it";
const char kNoInputHint[] =
    "check \"arecord -l\" for a capture card and \"pactl info\" for a running audio server (PulseAudio or "
    "PipeWire); on a machine without either, start a private one with scripts/audio-server.sh start DIR "
    "(in audiocmd's source tree) and set PULSE_SERVER=unix:DIR/run/native";
const char kDestinationKept[] = "the destination was left as it was";
const char kServerHint[] = "check it with \"pactl info\", and restart it if it stays silent";

// Where the capture keeps its spool file: $TMPDIR, else /var/tmp.
std::string spool_folder() {
  // TMPDIR set to an empty string counts as not set.
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
}

// What an explainer gets. It holds references, so it is good only while explain_failure()'s own
// arguments live; that function makes one for the length of a single call. arg() does not check
// its index: same_shape() has already checked the count.
struct Call {
  const std::vector<Argument>& args;
  int code;
  const FailureContext& context;
  const std::string& arg(std::size_t i) const { return args[i].string; }
};

using Explain = Explanation (*)(const Call&);

Explanation record_init(const Call& c) {
  // The fields can be read without looking at their types, because same_shape() accepts RECORDINIT
  // only as a signed, an unsigned and a signed integer.
  const int channels = c.args[0].int32;
  const std::uint32_t rate = c.args[1].uint32;
  const int bits = c.args[2].int32;
  switch (c.code) {
    case ENODEV:
      return {"no audio input can be opened: no audio server answers and no capture card was found",
              kNoInputHint};
    case EBUSY:
      return {"the audio input is in use by another program",
              "close the other program (\"fuser -v /dev/snd/*\" shows which) or record through an audio "
              "server, which shares the input; " +
                  std::string(kNoInputHint)};
    // One errno covers two cases: numbers that could not work on any input, and a sound format
    // this input will not take. The numbers are tested again here to tell them apart.
    case EINVAL: {
      const std::string ranges =
          "RECORDINIT channels (1 or more), samples per second (" + std::to_string(kMinRecordingRate) +
          " to " + std::to_string(kMaxRecordingRate) +
          ", and one the input takes), bits per sample (8, 16, 24 or 32), e.g. RECORDINIT 2, 44100, 16";
      std::string why;
      // The first test that matches gives the reason, so one problem is named even when there are
      // several. RECORDINIT 0, 44100, 12 is told about the 12 bits and not about the 0 channels.
      // The combined test comes last and sees just values that passed the tests before it.
      if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        why = std::to_string(bits) + " bits per sample is not 8, 16, 24 or 32";
      else if (channels < 1)
        why = std::to_string(channels) + " channels is fewer than 1";
      else if (rate < kMinRecordingRate || rate > kMaxRecordingRate)
        why = std::to_string(rate) + " samples per second is outside " + std::to_string(kMinRecordingRate) +
              " to " + std::to_string(kMaxRecordingRate);
      else if (!possible_recording_format(channels, rate, bits))
        why = "a frame of " + std::to_string(channels) +
              " channels, or its byte rate, is too large for a WAV file";
      // The two outcomes leave different states behind, so the hints differ: here a recording that
      // was open stays as it was, while below it is open in the small default format.
      if (!why.empty())
        return {"format refused: " + why,
                ranges + "; nothing changed: a recording already open stays as it was"};
      return {"format refused: the input cannot deliver " + std::to_string(channels) + " channel" +
                  (channels == 1 ? "" : "s") + " at " + std::to_string(rate) + " Hz with " +
                  std::to_string(bits) + " bits per sample",
              ranges + "; until then the recording is open in 1 channel, 11025 Hz, 8 bits"};
    }
    case ETIMEDOUT:
      return {"the audio server does not answer (it is stopped or hung)", kServerHint};
    // EIO does not say whether the input or the spool file failed, so the cause names both and the
    // hint covers both.
    case EIO:
      return {"the audio input failed, or no spool file could be made in " + quoted(spool_folder()),
              "check that the folder is writable and has space (TMPDIR names another); " +
                  std::string(kNoInputHint)};
    // RECORDINIT takes no path, so an error about files or folders is put down to the spool file's
    // folder.
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
      return {"no spool file for the capture can be made in " + quoted(spool_folder()),
              "point TMPDIR at a folder that exists, is writable and has space"};
    default:
      // An empty explanation means "no words for this code": explain_failure() sees the empty
      // cause and uses the system's text instead.
      return {};
  }
}

// Shared by STARTRECORD and STOPANDSAVE, for which EBADF means the same. When an earlier save is
// known, its place goes in front of the general hint, since that save is what closed the
// recording.
Explanation no_recording(const Call& c) {
  std::string hint = "each STOPANDSAVE saves and closes the recording; RECORDINIT opens a new one";
  if (!c.context.last_save.empty())
    hint = "the STOPANDSAVE at " + c.context.last_save + " saved and closed it; " + hint;
  return {"no recording is open: RECORDINIT first", hint};
}

Explanation start_record(const Call& c) {
  switch (c.code) {
    case EBADF:
      return no_recording(c);
    // Unlike in record_init(), earlier audio may be at stake here, so the hint also says how to
    // save it.
    case ETIMEDOUT:
      return {"the audio server does not answer (it is stopped or hung)",
              std::string(kServerHint) + "; what was recorded before stays open: STOPANDSAVE saves it"};
    case EIO:
      return {"the audio input is gone (the audio server died or stopped answering)",
              "what was recorded before stays open: STOPANDSAVE saves it; " + std::string(kNoInputHint)};
    case ENODEV:
    case EBUSY:
      return {"the audio input could not start capturing", kNoInputHint};
    default:
      return {};
  }
}

Explanation stop_and_save(const Call& c) {
  const std::string& path = c.arg(0);
  const std::string folder = audiocmd::folder_of(path);
  // A std::string copy, so that the hints below can be put together with +.
  const std::string kept = kRecordingKept;
  switch (c.code) {
    case EBADF:
      return no_recording(c);
    case ENOENT:
    case ENOTDIR:
      // Tested before the folder: with no path given, words about a folder would mislead.
      if (path.empty())
        return {"the path is empty", "give a file name, e.g. STOPANDSAVE \"take.wav\"; " + kept};
      // ENOENT and ENOTDIR both point at the folder, as the file itself need not exist yet. If the
      // folder is there now, nothing can be told and the system's text is used.
      if (std::string words = missing_folder(folder, "the folder"); !words.empty())
        return {words, "create it (mkdir -p " + quoted(folder) + ") or give another path; " + kept};
      return {};
    case EISDIR:
      // The example is built from the user's own path, with a slash added only if it lacks one:
      // both "music" and "music/" give "music/take.wav".
      return {quoted(path) + " is a folder, not a file",
              "give a file name, e.g. " + quoted((path.ends_with('/') ? path : path + "/") + "take.wav") +
                  "; " + kept};
    case EACCES:
    case EPERM:
      // cannot_write() returns "" when the permissions it can test look fine; the general words
      // then stand in.
      return {nonempty_or(cannot_write(path, "the destination"), "the file cannot be created there"),
              "save to a folder you can write to; " + kept};
    case EROFS:
      return {"the folder " + quoted(folder) + " is on a read-only file system",
              "save to a folder you can write to; " + kept};
    case ENOSPC:
    case EDQUOT:
      return {"no space left on the disk that holds " + quoted(folder),
              "free some space or save on another disk; " + kept};
    case ENAMETOOLONG:
      return {too_long(path), "give a shorter path; " + kept};
    case EINVAL:
      return {quoted(path) + " is not a path the recording can be saved to", "give a file name; " + kept};
    case EIO:
      // EIO has two meanings here: the capture broke off but the file was written, or the writing
      // itself failed. The flag in the context decides, and telling the user the first as the
      // second would hide a file that holds their audio.
      if (c.context.saved_anyway)
        return {
            "the take was cut short (the audio input stopped delivering: the audio server died or hung, "
            "or the capture's spool in " +
                quoted(spool_folder()) +
                " could not be written), but what was captured until then is saved in " + quoted(path),
            "the recording is still open: STOPANDSAVE again saves it again and closes it"};
      return {"writing " + quoted(path) + " failed", kept};
    default:
      return {};
  }
}

Explanation wav_to_mp3(const Call& c) {
  const std::string& source = c.arg(0);
  const std::string& destination = c.arg(1);
  const std::string out_folder = audiocmd::folder_of(destination);
  switch (c.code) {
    case ENOENT:
    case ENOTDIR:
      // The errno does not say which of the two paths is missing, so the disk is asked, source
      // first. If the source exists, the destination's folder is the one left to look at.
      if (!exists(source)) {
        // The folder is named when it is the real gap: for "in/a.wav" without "in", the cause is:
        // the source's folder "in" does not exist, so the source "in/a.wav" cannot be read.
        if (std::string words = missing_folder(audiocmd::folder_of(source), "the source's folder");
            !words.empty())
          return {words + ", so the source " + quoted(source) + " cannot be read", "check the path"};
        return {"the source " + quoted(source) + " does not exist",
                "check the path (ls " + quoted(audiocmd::folder_of(source)) + ")"};
      }
      if (std::string words = missing_folder(out_folder, "the destination's folder"); !words.empty())
        return {words, "create it (mkdir -p " + quoted(out_folder) + ") or write the MP3 elsewhere"};
      return {};
    case EISDIR:
      // Again one code for two paths: if the source is no folder, the destination is taken to be
      // the one.
      if (is_folder(source))
        return {"the source " + quoted(source) + " is a folder, not a WAV file", "check the path"};
      return {"the destination " + quoted(destination) + " is a folder, not a file", "give an MP3 file name"};
    case EACCES:
    case EPERM:
      // An existing source that cannot be read explains the failure by itself; the destination is
      // examined only after that. If neither shows a reason, the system's text is used.
      if (exists(source) && access(source.c_str(), R_OK) != 0)
        return {"no permission to read the source " + quoted(source), "check its permissions (ls -l)"};
      if (std::string words = cannot_write(destination, "the destination"); !words.empty())
        return {words, "write the MP3 to a folder you can write to; " + std::string(kDestinationKept)};
      return {};
    // Reading from a read-only file system is allowed, so this can be put down to the destination.
    case EROFS:
      return {"the destination's folder " + quoted(out_folder) + " is on a read-only file system",
              "write the MP3 to a folder you can write to"};
    case EINVAL:
      return {quoted(source) +
                  " is not a WAV file it can read: not RIFF or RF64 WAVE, or its header is malformed",
              "look at it with \"soxi " + source + "\" or \"ffprobe " + source + "\"; " + kDestinationKept};
    case ENOTSUP:
      return {quoted(source) +
                  " is a WAV file it cannot read: an encoding other than PCM or float (ADPCM, A-law, mu-law, "
                  "MP3-in-WAV, 16-bit float), more than 2 channels, or a rate below 7 Hz",
              "convert it to PCM first, e.g. sox " + quoted(source) +
                  " -e signed-integer -b 16 -c 2 pcm.wav; " + kDestinationKept};
    case ENOSPC:
    case EDQUOT:
      return {"no space left on the disk that holds " + quoted(out_folder),
              "free some space or write the MP3 on another disk; " + std::string(kDestinationKept)};
    case EFBIG:
      return {"the MP3 would exceed the file size limit (ulimit -f)", kDestinationKept};
    case ENAMETOOLONG:
      // The longer of the two paths is described, as the errno does not say which was refused; at
      // equal length it is the destination.
      return {too_long(source.size() > destination.size() ? source : destination), "give a shorter path"};
    case EIO:
      return {"reading " + quoted(source) + " or writing " + quoted(destination) +
                  " failed, or the encoder failed",
              kDestinationKept};
    default:
      return {};
  }
}

// A row of the table below. The counts are compared with the actual arguments before the explainer
// runs, so they must cover each index it reads.
struct KnownCommand {
  const char* name;
  std::size_t strings;  // the string arguments the explanation reads (a check of the table's types)
  std::size_t arity;
  Explain explain;
};

// Names are in upper case because explain_failure() compares them with the upper-cased command. A
// name may appear once: the search there does not stop at a match, so a later row would overwrite
// an earlier one.
const KnownCommand kKnown[] = {
    {"RECORDINIT", 0, 3, record_init},
    {"STARTRECORD", 0, 0, start_record},
    {"STOPANDSAVE", 1, 1, stop_and_save},
    {"WAVTOMP3", 2, 2, wav_to_mp3},
};

// For commands without a table: which string arguments name nothing on disk.
std::string missing_paths(const std::vector<Argument>& args) {
  std::string out;
  for (const Argument& a : args) {
    // An empty string is listed too, as "", since exists() is false for it.
    if (a.type != TypeCode::kString || exists(a.string)) continue;
    out += (out.empty() ? "" : ", ") + quoted(a.string);
  }
  return out.empty()
             ? ""
             : out + " does not exist" + (out.find(", ") == std::string::npos ? "" : " (one of them)");
}

// Keeps an explainer from reading arguments that are not there when a module has a command of the
// same name with other parameters. The test for three arguments holds for any row with an arity of
// 3, so a new command with three other types needs a change here.
bool same_shape(const KnownCommand& k, const std::vector<Argument>& args) {
  if (args.size() != k.arity) return false;
  std::size_t strings = 0;
  // The comparison counts as 1 or 0, so this adds up the strings.
  for (const Argument& a : args) strings += a.type == TypeCode::kString;
  if (strings != k.strings) return false;
  // RECORDINIT's integers: L, D, L.
  return k.arity != 3 || (args[0].type == TypeCode::kInt32 && args[1].type == TypeCode::kUInt32 &&
                          args[2].type == TypeCode::kInt32);
}

}  // namespace

std::string errno_name(int code) {
  if (const char* name = strerrorname_np(code)) return name;
  return "errno " + std::to_string(code);
}

Explanation explain_failure(std::string_view command, const std::vector<Argument>& args, int code,
                            const FailureContext& context) {
  // Made first, as it goes on the end of the cause whether the words come from the table or from
  // the system.
  const std::string tail = " (" + errno_name(code) + ")";
  Explanation e;
  for (const KnownCommand& k : kKnown) {
    if (audiocmd::upper(command) == k.name && same_shape(k, args)) e = k.explain(Call{args, code, context});
  }
  // Reached for a command without a row, one whose arguments have another shape, and a code its
  // explainer has no words for. An unknown command failing with ENOENT on "x.wav" gives: No such
  // file or directory: "x.wav" does not exist (ENOENT).
  if (e.cause.empty()) {
    e.cause = std::strerror(code);
    if (code == ENOENT)
      if (std::string missing = missing_paths(args); !missing.empty()) e.cause += ": " + missing;
  }
  e.cause += tail;
  return e;
}

std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
  // Both sides are upper-cased, so case costs nothing; the name returned keeps the candidate's own
  // spelling.
  const std::string a = audiocmd::upper(name);
  std::string best;
  // The largest value, so the first candidate is taken whatever its distance; with no candidates
  // it stays, exceeds the limit and gives "".
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string& candidate : candidates) {
    const std::string b = audiocmd::upper(candidate);
    // Edit distance with adjacent transpositions (optimal string alignment), three rows.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    // From an empty prefix of the name, reaching j letters takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      // And from i letters to none takes i deletions.
      current[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        // In order: drop a letter of the name, add one of the candidate's, or replace one, which
        // is free when the letters agree.
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        // Two neighbours swapped cost 1 instead of 2, counted from the row two back. For WIAT and
        // WAIT at i = 3, j = 3 that is before[1] + 1 = 0 + 1 = 1.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          current[j] = std::min(current[j], before[j - 2] + 1);
      }
      // After the two swaps `before` holds row i - 1 and `previous` row i, while `current` has the
      // oldest row, which the next round overwrites. No row is copied.
      before.swap(previous);
      previous.swap(current);
    }
    // The last finished row is in `previous` after the swaps; for an empty name it is still the
    // starting row, so the distance is the candidate's length.
    const std::size_t distance = previous[b.size()];
    // Strictly less, so the earlier candidate wins a tie.
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  // A third of the longer name may differ, and at least one letter. STOPSAVE lacks 3 letters of
  // STOPANDSAVE, and 11 / 3 is 3, so it is suggested; a distance of 4 would give "".
  const std::size_t limit = std::max<std::size_t>(1, std::max(a.size(), best.size()) / 3);
  return best_distance <= limit ? best : "";
}

}  // namespace cmdhost
