// SPDX-License-Identifier: MIT
// A PCM format as the waveform-audio device holds it: the six values of MCI_WAVE_SET_PARMS.
#pragma once

#include <cstdint>

namespace audiocmd::platform {

struct PcmFormat {
  std::uint16_t format_tag = 1;  // WAVE_FORMAT_PCM
  std::uint16_t channels = 1;
  std::uint32_t samples_per_sec = 11025;
  std::uint32_t avg_bytes_per_sec = 11025;
  std::uint16_t block_align = 1;
  std::uint16_t bits_per_sample = 8;
};

// The format a new recording starts with, as the classic waveform-audio device does: 1 channel,
// 11025 samples per second, 8 bits per sample.
inline constexpr PcmFormat kDefaultPcmFormat{};

}  // namespace audiocmd::platform
