// SPDX-License-Identifier: MIT
// WAVTOMP3: converts a WAV file to a variable-bitrate MP3 file. Host thread; synchronous.
#pragma once

#include "common/error.h"
#include "converter/segment_encoder.h"

namespace audiocmd::converter {

Error wav_to_mp3(const char* source, const char* destination);

// With the limits of the segmented encode given (tests lower them), and what it did.
Error wav_to_mp3(const char* source, const char* destination, const SegmentLimits& limits,
                 SegmentOutcome& outcome);

}  // namespace audiocmd::converter
