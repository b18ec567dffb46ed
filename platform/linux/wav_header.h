// SPDX-License-Identifier: MIT
// The canonical 44-byte header of a PCM WAV file: RIFF, a 16-byte "fmt " chunk, then the "data"
// chunk whose sample data starts at byte 44.
#pragma once

#include <array>
#include <cstdint>

#include "pcm_format.h"

namespace audiocmd::platform {

inline constexpr std::uint32_t kWavHeaderSize = 44;

// The largest sample data a WAV file can describe: the RIFF size (36 + data + an odd size's pad
// byte) must fit 32 bits.
// Rounded down to whole frames of `format`.
std::uint32_t max_wav_data_bytes(const PcmFormat& format);

// Header for `data_bytes` bytes of sample data in `format`. `data_bytes` must not exceed
// max_wav_data_bytes(format).
std::array<std::uint8_t, kWavHeaderSize> wav_header(const PcmFormat& format, std::uint32_t data_bytes);

}  // namespace audiocmd::platform
