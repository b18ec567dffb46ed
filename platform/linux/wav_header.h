// SPDX-License-Identifier: MIT
// The header of a recording's WAV file. Up to the RIFF size limit, the canonical 44 bytes: RIFF, a
// 16-byte "fmt " chunk, then the "data" chunk whose sample data starts at byte 44. Past it (a take
// of more than 4 GiB) an RF64 file of 80 bytes: RF64, its "ds64" chunk with the 64-bit sizes, the
// same "fmt " chunk, and "data", whose 32-bit sizes then read 0xFFFFFFFF.
#pragma once

#include <array>
#include <cstdint>

#include "pcm_format.h"

namespace audiocmd::platform {

inline constexpr std::uint32_t kWavHeaderSize = 44;
inline constexpr std::uint32_t kRf64HeaderSize = 80;

// True when `data_bytes` of sample data fit a RIFF header: its RIFF size (36 + the data + an odd
// size's pad byte) fits 32 bits. Larger data takes an RF64 header.
constexpr bool fits_riff(std::uint64_t data_bytes) {
  return kWavHeaderSize - 8 + data_bytes + (data_bytes & 1) <= 0xFFFFFFFFu;
}

struct WavHeader {
  std::array<std::uint8_t, kRf64HeaderSize> bytes{};
  std::uint32_t size = 0;  // kWavHeaderSize or kRf64HeaderSize
};

// The header for `data_bytes` bytes of sample data in `format`. With `data_offset` past the header's
// size (an RF64 header whose data chunk is moved on by a JUNK chunk before it), the RIFF size counts
// the file to there.
WavHeader wav_header(const PcmFormat& format, std::uint64_t data_bytes, std::uint64_t data_offset = 0);

}  // namespace audiocmd::platform
