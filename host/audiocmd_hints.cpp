// SPDX-License-Identifier: MIT
// The table of causes and hints for the failures of the audiocmd commands: what each errno of each
// command means, named from its arguments and from what the host sees on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/spool_folders.h"
#include "converter/wav_format.h"
#include "host/audiocmd_profile.h"
#include "host/file_summary.h"

namespace cmdhost {

namespace {

// Keeps the case's own hint when a helper finds nothing to say: an empty cause would make
// explain_failure drop the hint too and fall back to the generic words.
std::string nonempty_or(std::string words, const std::string& otherwise) {
  return words.empty() ? otherwise : words;
}

// Closes most hints of stop_and_save, so it must stay true of a save that left the recording open;
// the cut-short takes and EBADF have words of their own.
const char kRecordingKept[] =
    "the recording is still open and nothing is lost: STOPANDSAVE again with a good path saves it";
// What to check when no input opens. The private test server is only where audiocmd's source tree
// is (the cmdhost of a build tree); an installed cmdhost points at the system's own tools.
std::string no_input_hint(bool source_tree) {
  const std::string check =
      "check \"arecord -l\" for a capture card and \"pactl info\" for a running audio server (PulseAudio or "
      "PipeWire)";
  if (source_tree)
    return check +
           "; on a machine without either, start a private one with scripts/audio-server.sh start DIR (in "
           "audiocmd's source tree) and set PULSE_SERVER=unix:DIR/run/native";
  return check +
         "; without a server, install and start PulseAudio or PipeWire, or record from a capture card";
}
const char kDestinationKept[] = "the destination was left as it was";
const char kServerHint[] = "check it with \"pactl info\", and restart it if it stays silent";

// Where the capture keeps its spool file, quoted.
std::string spool_folder() {
  // The second entry may be null, when there is just one place to name; the first is quoted
  // without a test and so must be set.
  const auto folders = audiocmd::spool_folders();
  return quoted(folders[0]) + (folders[1] != nullptr ? " or " + quoted(folders[1]) : "");
}

// The hint for a folder of the path that cannot be made: create it, or, where a file stands in the
// way of it (notes.txt/x.mp3), name that file, which mkdir -p cannot turn into a folder.
std::string make_folder_hint(const std::string& folder, const std::string& otherwise) {
  // (mkdir -p would fail on the file, and the path would still not lead to a folder.)
  if (const std::string file = file_in_the_way(folder); !file.empty())
    return "give a path whose folders are all folders, or move the file " + quoted(file) + " away";
  // Reached when no file blocks the path, so mkdir -p has a chance of working. The caller's
  // alternative ends the sentence: "create it (mkdir -p ...) or give another path".
  return "create it (mkdir -p " + quoted(folder) + ") or " + otherwise;
}

// A destination that is neither a file nor a folder, and what it did: a device that took no more
// (/dev/full), a FIFO no program reads. Empty for a file, a folder or nothing.
Explanation not_a_file(const std::string& path, int code, const std::string& then) {
  // Looks at the path as it is now, after the failure. The callers ask this before their own
  // switch, and an empty answer sends them on to it.
  const std::optional<struct stat> st = stat_of(path);
  if (!st || S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) return {};
  // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader.
  if (S_ISFIFO(st->st_mode) && code == ENXIO)
    return {quoted(path) +
                " is a FIFO that no program is reading: a FIFO is written only while its reader has "
                "it open",
            "start the reader first (e.g. cat " + quoted(path) + " > copy &) or give a file name; " + then};
  // EPIPE comes later than ENXIO: the FIFO had a reader when it was opened, and the last one left
  // while data was still being written.
  if (S_ISFIFO(st->st_mode) && code == EPIPE)
    return {"the program reading the FIFO " + quoted(path) + " closed it before everything was written",
            "keep the reader running to the end, or give a file name; " + then};
  // Without this case /dev/full would get the callers' words for ENOSPC, which name a full disk
  // and advise freeing space that would change nothing.
  if (code == ENOSPC || code == EDQUOT)
    return {quoted(path) + " is a device, not a file on a disk: it took no more",
            "give a file name; " + then};
  return {};
}

// Bundles what the functions below need, by reference, so it must not outlive the arguments and
// context given to explain_failure. arg(i) reads the string member without checking index or type:
// it is meant for S parameters, whose presence the role has already established.
struct Call {
  const std::vector<Argument>& args;
  int code;
  const FailureContext& context;
  const std::string& arg(std::size_t i) const { return args[i].string; }
};

// The three indexes hold because the role is given only when the type string matches too: the
// arguments are a signed, an unsigned and a signed integer, each read from the member of its type.
Explanation record_init(const Call& c) {
  const int channels = c.args[0].int32;
  const std::uint32_t rate = c.args[1].uint32;
  const int bits = c.args[2].int32;
  switch (c.code) {
    // The more specific setting is judged first: with both variables set, the words are about
    // PULSE_SOURCE. A variable set to an empty string counts as unset in both tests.
    case ENODEV:
      // PULSE_SOURCE picks the server's source by name: a name the server lacks opens nothing.
      if (const char* source = std::getenv("PULSE_SOURCE"); source != nullptr && *source != '\0')
        return {"no audio input can be opened from the source PULSE_SOURCE names, " + quoted(source) +
                    ": the audio server has no source of that name, or no server answers",
                "\"pactl list short sources\" lists the server's sources; unset PULSE_SOURCE for its default "
                "one"};
      // PULSE_SERVER names the one server the client asks: set, it is that server that is not there.
      if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0')
        return {
            "no audio server answers at " + quoted(server) +
                ", where PULSE_SERVER points (it is stopped, or the address is wrong), and no capture card "
                "was found",
            "start that server again (\"pactl info\" asks it) or unset PULSE_SERVER for the default one" +
                std::string(c.context.source_tree
                                ? "; a private one of scripts/audio-server.sh starts again with "
                                  "scripts/audio-server.sh start DIR"
                                : "")};
      // Neither variable is set, so there is no name to blame and the hint covers both ways to get
      // an input, a server or a card.
      return {"no audio input can be opened: no audio server answers and no capture card was found",
              no_input_hint(c.context.source_tree)};
    case EBUSY:
      return {"the audio input is in use by another program",
              "close the other program (\"fuser -v /dev/snd/*\" shows which) or record through an audio "
              "server, which shares the input; " +
                  no_input_hint(c.context.source_tree)};
    // One errno stands for two refusals: the format breaks a fixed rule of the recorder, or it
    // passes that rule and this input cannot deliver it. Running the check again tells them apart.
    case EINVAL: {
      // The limits are taken from the recorder's constants, so the hint follows them when they
      // change.
      const std::string ranges =
          "RECORDINIT channels (1 or more), samples per second (" + std::to_string(kMinRecordingRate) +
          " to " + std::to_string(kMaxRecordingRate) +
          ", and one the input takes), bits per sample (8, 16, 24 or 32), e.g. RECORDINIT 2, 44100, 16";
      // The recorder's own check, run again here: the rule it refused the format by.
      if (const audiocmd::Error refused = audiocmd::check_recording_format(channels, rate, bits);
          !refused.ok())
        return {"format refused: " + std::string(refused.why()),
                ranges + "; nothing changed: a recording already open stays as it was"};
      // The recorder's check passed, so the input itself is left as the cause. For 1, 44100, 16 it
      // reads "1 channel at 44100 Hz with 16 bits per sample"; any other count takes the plural.
      return {"format refused: the input cannot deliver " + std::to_string(channels) + " channel" +
                  (channels == 1 ? "" : "s") + " at " + std::to_string(rate) + " Hz with " +
                  std::to_string(bits) + " bits per sample",
              ranges + "; nothing changed: a recording already open stays as it was"};
    }
    case ETIMEDOUT:
      return {"the audio server does not answer (it is stopped or hung)", kServerHint};
    // EIO does not tell a failed input from a failed spool file, so the cause names both and the
    // hint covers both.
    case EIO:
      return {"the audio input failed, or no spool file could be made in " + spool_folder(),
              "check that the folder is writable and has space (TMPDIR names another); " +
                  no_input_hint(c.context.source_tree)};
    // These codes are about files and folders, and RECORDINIT takes no path, so the spool folder
    // is the place to look at.
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
      return {"no spool file for the capture can be made in " + spool_folder(),
              "point TMPDIR at a folder that exists, is writable and has space"};
    default:
      // An empty Explanation is the signal for explain_failure to use the generic words; the same
      // holds for the other empty returns below.
      return {};
  }
}

// Shared by STARTRECORD and STOPANDSAVE for EBADF. TakeKeeper fills in last_save for a STOPANDSAVE
// alone, so a STARTRECORD gets the general hint. With last_save "session.txt:12" the hint begins
// "the STOPANDSAVE at session.txt:12 saved and closed it".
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
    case ETIMEDOUT:
      return {"the audio server does not answer (it is stopped or hung)",
              std::string(kServerHint) + "; what was recorded before stays open: STOPANDSAVE saves it"};
    case EIO:
      return {"the audio input is gone (the audio server died or stopped answering)",
              "what was recorded before stays open: STOPANDSAVE saves it; " +
                  no_input_hint(c.context.source_tree)};
    case ENODEV:
    case EBUSY:
      return {"the audio input could not start capturing", no_input_hint(c.context.source_tree)};
    default:
      return {};
  }
}

// The order of the tests matters: first a take that was saved in spite of the error, then a
// destination that is no ordinary file, and last the plain meaning of the errno.
Explanation stop_and_save(const Call& c) {
  const std::string& path = c.arg(0);
  const std::string folder = folder_of(path);
  const std::string kept = kRecordingKept;
  // Must come before the switch, whose cases for codes such as ENOSPC or EFBIG speak of a save
  // that failed, while here the file holds the audio. EIO is left to its own case, since its cause
  // is the input or the spool and not a limit.
  if (c.context.saved_anyway && c.code != EIO)
    return {"the take was cut short by a file size limit (ulimit -f), a quota or a full disk (its spool in " +
                spool_folder() + ", or the WAV file, could take no more), but what was captured until then " +
                "is saved in " + quoted(path),
            "the recording is still open: STOPANDSAVE again saves it again and closes it"};
  if (Explanation e = not_a_file(path, c.code, kept); !e.cause.empty()) return e;
  switch (c.code) {
    case EBADF:
      return no_recording(c);
    case ENOENT:
    case ENOTDIR:
      // An empty path also gives ENOENT, and has no folder worth looking for, so it is told apart
      // first.
      if (path.empty())
        return {"the path is empty", "give a file name, e.g. STOPANDSAVE \"take.wav\"; " + kept};
      if (std::string words = missing_folder(folder, "the folder"); !words.empty())
        return {words, make_folder_hint(folder, "give another path") + "; " + kept};
      // The folder is there after all, so nothing seen on disk explains the error and the generic
      // words are used.
      return {};
    case EISDIR:
      // The example is built from the folder given: both "takes" and "takes/" become
      // "takes/take.wav", without a doubled slash.
      return {quoted(path) + " is a folder, not a file",
              "give a file name, e.g. " + quoted((path.ends_with('/') ? path : path + "/") + "take.wav") +
                  "; " + kept};
    case EACCES:
    case EPERM:
      // cannot_write may find no reason on disk, for instance when the permissions look right; the
      // fallback keeps the cause from being empty and the hint from being lost.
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
    case EFBIG:
      return {"the WAV would exceed the file size limit (ulimit -f)",
              "save it where no limit applies; " + kept};
    case EINVAL:
      return {quoted(path) + " is not a path the recording can be saved to", "give a file name; " + kept};
    case EIO:
      // The same errno has two outcomes: with saved_anyway the file holds what was captured,
      // otherwise the write failed and the recording is still waiting for a good path.
      if (c.context.saved_anyway)
        return {
            "the take was cut short (the audio input stopped delivering: the audio server died or hung, "
            "or the capture's spool in " +
                spool_folder() + " could not be written), but what was captured until then is saved in " +
                quoted(path),
            "the recording is still open: STOPANDSAVE again saves it again and closes it"};
      return {"writing " + quoted(path) + " failed", kept};
    default:
      return {};
  }
}

// Why WAVTOMP3 refused its source with EINVAL or ENOTSUP: the check of the converter's own reader
// that refused it, found by reading the file as the conversion does.
Explanation refused_source(const std::string& source, const std::string& destination, int code) {
  const std::string kept = kDestinationKept;
  // Either may be absent, as a destination not yet written is; the comparison below then does not
  // apply.
  const std::optional<struct stat> in = stat_of(source), out = stat_of(destination);
  // Device and inode identify the file whatever its spelling, so "a.wav" and "./a.wav", or two
  // hard links, count as the same.
  if (code == EINVAL && in && out && in->st_dev == out->st_dev && in->st_ino == out->st_ino)
    return {"the source and the destination are the same file, " + quoted(source),
            "write the MP3 to another file; the source was left as it was"};
  const std::string look =
      "look at it with soxi " + quoted(source) + " or ffprobe " + quoted(source) + "; " + kept;
  const std::optional<WavFacts> facts = inspect_wav(source, true);
  // The file could not be inspected, so there is no check to name.
  if (!facts) return {};
  // The header is judged before the data: a source that did not open has no sound data position to
  // report.
  if (!facts->open.ok()) {
    const std::string reason = facts->open.why();
    // ENOTSUP means a WAV file whose form is not supported, so the cause says what the file is and
    // the hint lists what would be accepted.
    if (code == ENOTSUP) {
      std::string readable;
      // The list comes from the converter's own table, so an encoding added there as readable
      // appears in the hint without a change here.
      for (const audiocmd::converter::EncodingEntry& e : audiocmd::converter::kEncodings) {
        if (e.read) readable += (readable.empty() ? "" : ", ") + std::string(e.name);
      }
      const audiocmd::converter::EncodingEntry* entry = audiocmd::converter::find_encoding(facts->tag);
      std::string cause =
          quoted(source) + " is " + (facts->encoding.empty() ? "a WAV file" : facts->encoding);
      // A channel count of 0 means none is known, and is left out.
      if (facts->channels > 0)
        cause += ", " + std::to_string(facts->channels) + (facts->channels == 1 ? " channel" : " channels");
      // A known encoding marked as not read has its own words in the table. An unknown tag, or a
      // readable encoding refused for another reason, gets the reader's reason when it gives one.
      if (entry != nullptr && !entry->read)
        cause += ": " + std::string(entry->what);
      else
        cause += ", which the converter does not read" + (reason.empty() ? "" : " (" + reason + ")");
      return {cause, "the converter reads " + readable + "; convert it first, e.g. sox " + quoted(source) +
                         " -e signed-integer -b 16 pcm.wav; " + kept};
    }
    return {quoted(source) + " is not a WAV file the converter can read" +
                (reason.empty() ? ": not RIFF or RF64 WAVE, or its header is malformed" : ": " + reason),
            look};
  }
  if (!facts->data.ok()) {
    const std::string reason = facts->data.why();
    // The place of the damage is given as time: 22050 good frames at 44100 Hz are 0.5 seconds,
    // which the cast to double keeps from being cut to 0. A rate of 0 gives 0 instead of a
    // division by zero.
    return {quoted(source) + "'s " + facts->encoding + " data is malformed " +
                describe_duration(
                    facts->rate != 0 ? static_cast<double>(facts->frames_before_failure) / facts->rate : 0) +
                " into it" + (reason.empty() ? "" : ": " + reason) + "; its header is sound",
            look};
  }
  // Both checks pass on this reading, so the file does not explain the refusal.
  return {};
}

// Two paths share one errno, so the cases with a choice look at the disk to find which path is at
// fault, the source before the destination.
Explanation wav_to_mp3(const Call& c) {
  const std::string& source = c.arg(0);
  const std::string& destination = c.arg(1);
  const std::string out_folder = folder_of(destination);
  if (Explanation e = not_a_file(destination, c.code, kDestinationKept); !e.cause.empty()) return e;
  switch (c.code) {
    case ENOENT:
    case ENOTDIR:
      if (source.empty()) return {"the source's path is empty", "give the WAV file to convert"};
      if (!exists(source)) {
        // A missing folder is named in preference to the missing file, since it is the earlier
        // mistake in the path.
        if (std::string words = missing_folder(folder_of(source), "the source's folder"); !words.empty())
          return {words + ", so the source " + quoted(source) + " cannot be read", "check the path"};
        return {"the source " + quoted(source) + " does not exist",
                "check the path (ls " + quoted(folder_of(source)) + ")"};
      }
      // From here on the source exists, so the error must lie with the destination.
      if (destination.empty())
        return {"the destination's path is empty", "give an MP3 file name, e.g. \"take.mp3\""};
      if (std::string words = missing_folder(out_folder, "the destination's folder"); !words.empty())
        return {words, make_folder_hint(out_folder, "write the MP3 elsewhere")};
      return {};
    case EISDIR:
      if (is_folder(source))
        return {"the source " + quoted(source) + " is a folder, not a WAV file", "check the path"};
      return {"the destination " + quoted(destination) + " is a folder, not a file", "give an MP3 file name"};
    case EACCES:
    case EPERM:
      // Existence is tested first because access also fails for a file that is not there, which
      // would be reported as a lack of permission.
      if (exists(source) && access(source.c_str(), R_OK) != 0)
        return {"no permission to read the source " + quoted(source), "check its permissions (ls -l)"};
      if (std::string words = cannot_write(destination, "the destination"); !words.empty())
        return {words, "write the MP3 to a folder you can write to; " + std::string(kDestinationKept)};
      return {};
    case EROFS:
      return {"the destination's folder " + quoted(out_folder) + " is on a read-only file system",
              "write the MP3 to a folder you can write to"};
    case EINVAL:
    case ENOTSUP:
      return refused_source(source, destination, c.code);
    case ENOSPC:
    case EDQUOT:
      return {"no space left on the disk that holds " + quoted(out_folder),
              "free some space or write the MP3 on another disk; " + std::string(kDestinationKept)};
    case EFBIG:
      return {"the MP3 would exceed the file size limit (ulimit -f)", kDestinationKept};
    case ENAMETOOLONG:
      // The errno does not say which path was too long, so the longer one is named; at equal
      // length it is the destination.
      return {too_long(source.size() > destination.size() ? source : destination), "give a shorter path"};
    case EIO:
      // Nothing here can tell the three sources of an EIO apart, so all are named.
      return {"reading " + quoted(source) + " or writing " + quoted(destination) +
                  " failed, or the encoder failed",
              kDestinationKept};
    default:
      return {};
  }
}

// The type string of the arguments, as a command's entry writes it.
std::string types_of(const std::vector<Argument>& args) {
  // Relies on each TypeCode having its type letter as its value: RECORDINIT's three arguments give
  // "LDL". No arguments give "0", the way the table writes an empty list; an empty string would
  // match no known command.
  std::string types;
  for (const Argument& a : args) types += static_cast<char>(a.type);
  return types.empty() ? "0" : types;
}

}  // namespace

Explanation explain_failure(std::string_view command, const std::vector<Argument>& args, int code,
                            const FailureContext& context) {
  // Only references are held, which is enough as the call ends before this function returns.
  const Call call{args, code, context};
  Explanation e;
  // Name and type string must both match: a command of the same name with other types becomes
  // kOther, which keeps the functions above from reading arguments that are not there.
  switch (role_of(command, types_of(args))) {
    case Role::kRecordInit:
      e = record_init(call);
      break;
    case Role::kStartRecord:
      e = start_record(call);
      break;
    case Role::kStopAndSave:
      e = stop_and_save(call);
      break;
    case Role::kWavToMp3:
      e = wav_to_mp3(call);
      break;
    case Role::kOther:
      break;
  }
  // Covers kOther and every case that found no words. The whole explanation is replaced, so a hint
  // without a cause would be lost.
  if (e.cause.empty()) e = generic_explanation(args, code);
  // Added after the fallback, so specific and generic causes alike end with the errno's name, such
  // as "(EBADF)".
  e.cause += " (" + errno_name(code) + ")";
  return e;
}

}  // namespace cmdhost
