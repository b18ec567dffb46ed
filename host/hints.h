// SPDX-License-Identifier: MIT
// What cmdhost says when a command fails. Only errno crosses the module's interface, so the words
// are built here from the command, its arguments and errno, and from what the host can see on disk
// (which of the paths is missing, whether a folder exists). Known commands (the four of audiocmd)
// have a table of causes and hints; any other command gets strerror() and, for a missing path,
// which of its string arguments does not exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/recording_format.h"
#include "host/arguments.h"

namespace cmdhost {

struct Explanation {
  std::string cause;  // what failed, in words (ends with strerror's text in parentheses)
  std::string hint;   // what to do about it; may be empty
};

// Facts the host knows beyond errno.
struct FailureContext {
  // STOPANDSAVE with EIO: the destination now holds what was captured (the capture was cut short).
  bool saved_anyway = false;
  // STOPANDSAVE with EBADF: where the last successful save was, when there was one ("file:line").
  std::string last_save;
};

Explanation explain_failure(std::string_view command, const std::vector<Argument>& args, int code,
                            const FailureContext& context = {});

// Whether RECORDINIT can take this format at all: the recorder's own check, made before it touches
// the device (bits 8, 16, 24 or 32; 1 or more channels; 100 to 768000 samples per second; a frame
// and a byte rate a WAV header can hold). Its EINVAL for a format outside these leaves an earlier
// recording as it was; for one inside them the input refused it, and the earlier recording is gone.
using audiocmd::kMaxRecordingRate;
using audiocmd::kMinRecordingRate;
using audiocmd::possible_recording_format;

// The symbolic name of an errno value ("ENOENT"), or its number as text.
std::string errno_name(int code);

// The candidate nearest to `name` by edit distance without regard to case, when it is near enough to
// be a likely typo; empty otherwise.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace cmdhost
