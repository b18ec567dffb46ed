// SPDX-License-Identifier: MIT
// Everything cmdhost knows of the audiocmd module beyond its command table. The core (table,
// parser, libffi calls, prompt) knows no command and reaches this only through the Profile
// interface (host/profile.h); this profile adds, for the commands it finds in the table by the name
// and type string common/commands.h gives them: what each does to the take the module holds (so
// that a take is never lost), the names of their parameters, and the words for their failures.
// audiocmd_profile.cpp holds the roles and the take; audiocmd_hints.cpp the table of causes and
// hints.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/recording_format.h"
#include "host/arguments.h"
#include "host/checker.h"
#include "host/command_table.h"
#include "host/console.h"
#include "host/failure_words.h"
#include "host/loaded_module.h"
#include "host/profile.h"

namespace cmdhost {

// What a command of the table is to the profile, by its name (any case) and type string.
enum class Role {
  kOther,
  kRecordInit,   // RECORDINIT LDL: opens a new recording (ending the one open)
  kStartRecord,  // STARTRECORD 0: starts capture
  kStopAndSave,  // STOPANDSAVE S: saves the recording and closes it
  kWavToMp3,     // WAVTOMP3 SS: converts a WAV file to MP3
};
Role role_of(std::string_view name, std::string_view types);
Role role_of(const CommandEntry& entry);

// The parameters' names of a known command ("channels", "samplesPerSec", "bitsPerSample"), in
// order; empty for any other command.
std::vector<std::string> parameter_names(const CommandEntry& entry);

// The audiocmd module's profile: its commands' parameter names, and a TakeKeeper watching each
// session's calls.
class AudiocmdProfile : public Profile {
 public:
  std::vector<std::string> parameter_names(const CommandEntry& entry) const override;
  std::unique_ptr<SessionWatch> watch(const LoadedModule& module, const std::vector<CommandEntry>& entries,
                                      const Console& console) const override;
};

// The format of the recording a successful RECORDINIT opened.
struct RecordingFormat {
  int channels;
  std::uint32_t rate;
  int bits;
};

// Whether RECORDINIT can take this format at all: the recorder's own check, made before it touches
// the device. Its EINVAL for a format outside these, like any failed RECORDINIT, leaves an earlier
// recording as it was where the input takes a second stream.
using audiocmd::kMaxRecordingRate;
using audiocmd::kMinRecordingRate;
using audiocmd::possible_recording_format;

// Facts the host knows beyond errno.
struct FailureContext {
  // STOPANDSAVE with EIO: the destination now holds what was captured (the capture was cut short).
  bool saved_anyway = false;
  // STOPANDSAVE with EBADF: where the last successful save was, when there was one ("file:line").
  std::string last_save;
  // This cmdhost is a build tree's, beside audiocmd's sources and their scripts.
  bool source_tree = false;
};

// The words for a failed command: the profile's table for a known command, else the generic ones.
Explanation explain_failure(std::string_view command, const std::vector<Argument>& args, int code,
                            const FailureContext& context = {});

// Follows the take the module holds through the outcome of RECORDINIT, STARTRECORD and
// STOPANDSAVE, so that a take that would be lost can be saved, and writes the summaries.
class TakeKeeper {
 public:
  TakeKeeper(const LoadedModule& module, const std::vector<CommandEntry>& entries, const Console& console);

  // Before a command's call: notes what the outcome is judged against, and saves an unsaved take
  // the call would end (RECORDINIT, STARTRECORD) to a rescue file first. False when the take could
  // not be saved, or the recording not opened again for STARTRECORD: the step must not run.
  bool before(const Step& step);

  // After a command's call returned `code`: follows its outcome, writes the summary of a save or
  // a conversion, and returns what the explanation of a failure needs.
  FailureContext after(const Step& step, int code);

  // The source file a command reads from start to end, for the progress line.
  std::optional<std::string> source_of(const Step& step) const;

  // A take holds captured audio no STOPANDSAVE has saved.
  bool unsaved() const { return unsaved_; }

  // Whether a take was saved to a rescue file in this session.
  bool rescued() const { return rescued_; }

  // Saves an unsaved take to a new file that overwrites nothing (cmdhost-rescue-DATE-TIME.wav,
  // beside the last failed destination when that was a file, or in the current folder, else in
  // $HOME or $TMPDIR; never in /dev), and prints "cmdhost: LEAD; it is saved in PATH (summary)" on
  // err. Returns the path, or "" when nothing could be saved.
  std::string rescue(const std::string& lead);

 private:
  const LoadedModule& module_;
  const std::vector<CommandEntry>& entries_;
  const Console& console_;
  std::optional<std::size_t> save_command_;     // index of STOPANDSAVE (S) in the table
  std::optional<std::size_t> record_init_;      // index of RECORDINIT (LDL)
  std::optional<RecordingFormat> open_format_;  // of the recording open, when one is
  std::optional<struct stat> before_save_;      // the destination before the save that runs
  bool unsaved_ = false;
  bool rescued_ = false;
  std::string failed_destination_;  // of the last failed STOPANDSAVE of the open take
  std::string last_save_;           // "file:line" of the last successful STOPANDSAVE
};

}  // namespace cmdhost
