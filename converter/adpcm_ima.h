// SPDX-License-Identifier: MIT
// IMA ADPCM (WAV format tag 0x11) as WAV files hold it: blocks of `block_align` bytes, each starting
// with one 4-byte header per channel (the first sample and the step index), followed by groups of
// 4 bytes per channel that hold 8 samples of that channel, low nibble first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audiocmd::converter::ima {

inline constexpr std::size_t kHeaderBytes = 4;  // per channel, at the start of every block
inline constexpr std::size_t kGroupBytes = 4;   // per channel, in every group
inline constexpr std::size_t kGroupFrames = 8;  // frames in a group

struct Channel {
  int sample = 0;
  int index = 0;  // into the step table, 0..88
};

// Frames a block of `block_align` bytes holds: the headers' frame and 8 per whole group. 0 when the
// block cannot hold the headers.
std::uint32_t block_capacity(std::uint32_t block_align, int channels);
// The bytes of the smallest block that holds `frames` (> 0) frames.
std::uint32_t block_bytes(std::uint32_t frames, int channels);

// Starts a block from its headers (kHeaderBytes per channel) and writes its first frame to `out`.
// False when a header's step index is out of range: the block is malformed.
bool start_block(const std::uint8_t* headers, int channels, Channel* state, std::int16_t* out);

// Decodes one group (kGroupBytes per channel) into kGroupFrames interleaved frames.
void decode_group(const std::uint8_t* group, int channels, Channel* state, std::int16_t* out);

}  // namespace audiocmd::converter::ima
