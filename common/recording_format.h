// SPDX-License-Identifier: MIT
// The PCM formats a recording can have, the same on every platform: integer samples of 8, 16, 24
// or 32 bits; at least one channel, and no more than fit the WAV header's 16-bit block alignment
// (bytes a frame); 100 to 768000 samples a second (the range of audio rates in use, from the
// lowest that DirectSound takes to the highest that ALSA names), and a byte rate that fits the
// header's 32 bits. The recorder refuses anything else before it touches the device; cmdhost
// uses the same rule to tell that refusal from the input's.
#pragma once

#include <cerrno>
#include <cstdint>

#include "common/error.h"

namespace audiocmd {

inline constexpr std::uint32_t kMinRecordingRate = 100;
inline constexpr std::uint32_t kMaxRecordingRate = 768000;

// The check, with the reason of a refusal (EINVAL) naming the rule the format breaks.
constexpr Error check_recording_format(int channels, std::uint32_t samples_per_sec, int bits_per_sample) {
  if (bits_per_sample != 8 && bits_per_sample != 16 && bits_per_sample != 24 && bits_per_sample != 32)
    return fail(EINVAL, "bits per sample must be 8, 16, 24 or 32");
  if (channels < 1) return fail(EINVAL, "a recording has at least 1 channel");
  if (samples_per_sec < kMinRecordingRate || samples_per_sec > kMaxRecordingRate)
    return fail(EINVAL, "samples per second must lie in 100 to 768000");
  const auto frame_bytes =
      std::uint64_t{static_cast<unsigned>(bits_per_sample) / 8} * static_cast<unsigned>(channels);
  if (frame_bytes > 0xFFFF)
    return fail(EINVAL, "a frame of that many channels exceeds the WAV header's 65535 bytes");
  if (frame_bytes * samples_per_sec > 0xFFFFFFFF)
    return fail(EINVAL, "the byte rate exceeds the WAV header's 4294967295 bytes a second");
  return success();
}

constexpr bool possible_recording_format(int channels, std::uint32_t samples_per_sec, int bits_per_sample) {
  return check_recording_format(channels, samples_per_sec, bits_per_sample).ok();
}

}  // namespace audiocmd
