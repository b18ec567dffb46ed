// SPDX-License-Identifier: MIT
// RECORDINIT, STARTRECORD and STOPANDSAVE: drive one waveform-audio device through the Media
// Control Interface (mciSendCommandA). Calls must not overlap (the module's exports take one lock
// around each). The state lives in module-wide variables: the device last opened, the one
// parameter record, and whether that device is ours and open. Errors carry errno values (see
// recorder/mci_errors.cpp and docs/recorder.md).
#pragma once

#include <cstdint>

#include "common/error.h"

namespace audiocmd::recorder {

// Opens a new recording on the default input and sets its PCM format, then closes the recording an
// earlier call left open. Waits, 1.5 s at most. EINVAL before anything else for a format no WAV
// recording can have (bits not 8, 16, 24 or 32; no channel, or more than a 16-bit block alignment
// holds; a rate outside 100 to 768000, or a byte rate past 32 bits). Every failure leaves an
// earlier recording open as it was: EINVAL (a format the input refuses too), ENODEV (no input),
// EBUSY (input in use, by the earlier recording on an input of one stream), EIO (the input went
// away meanwhile), ETIMEDOUT (the audio server does not answer), a spool failure's errno.
Error record_init(int channels, std::uint32_t samples_per_sec, int bits_per_sample);

// Starts capture from position 0 and returns once it runs. EBADF when no recording is open.
Error start_record();

// Writes what was captured to the WAV file at `path` (borrowed for the call), then closes the
// recording. Waits. On a failed save the recording stays open for another try. EBADF when no
// recording is open.
Error stop_and_save(const char* path);

// Closes the recording still open, if any (its capture is discarded), waiting for the device no
// longer than a command does: the module's Destructor, before the host unloads it.
void close_recording();

}  // namespace audiocmd::recorder
