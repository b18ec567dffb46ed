// SPDX-License-Identifier: MIT
// WAVTOMP3: converts a WAV file to a variable-bitrate MP3 file. Host thread; synchronous.
#pragma once

#include "common/error.h"

namespace audiocmd::converter {

Error wav_to_mp3(const char* source, const char* destination);

}  // namespace audiocmd::converter
