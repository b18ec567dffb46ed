// SPDX-License-Identifier: MIT
// The PCM formats a recording can have, the same on every platform: integer samples of 8, 16, 24
// or 32 bits; at least one channel, and no more than fit the WAV header's 16-bit block alignment
// (bytes a frame); 100 to 768000 samples a second (the range of audio rates in use, from the
// lowest that DirectSound takes to the highest that ALSA names), and a byte rate that fits the
// header's 32 bits. The recorder refuses anything else before it touches the device; cmdhost
// uses the same rule to tell that refusal from the input's.
#pragma once

#include <cstdint>

namespace audiocmd {

inline constexpr std::uint32_t kMinRecordingRate = 100;
inline constexpr std::uint32_t kMaxRecordingRate = 768000;

constexpr bool possible_recording_format(int channels, std::uint32_t samples_per_sec, int bits_per_sample) {
  if (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24 && bits_per_sample != 32) {
    return false;
  }
  if (samples_per_sec < kMinRecordingRate || samples_per_sec > kMaxRecordingRate || channels < 1)
    return false;
  const auto frame_bytes =
      std::uint64_t{static_cast<unsigned>(bits_per_sample) / 8} * static_cast<unsigned>(channels);
  return frame_bytes <= 0xFFFF && frame_bytes * samples_per_sec <= 0xFFFFFFFF;
}

}  // namespace audiocmd
