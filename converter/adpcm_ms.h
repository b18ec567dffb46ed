// SPDX-License-Identifier: MIT
// Microsoft ADPCM (WAV format tag 2): blocks of `block_align` bytes, each starting with a 7-byte
// header per channel (predictor number, adaptive step, the two newest samples, each field for every
// channel in turn), followed by one nibble per sample, high nibble first, channels interleaved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audiocmd::converter::ms {

inline constexpr std::size_t kHeaderBytes = 7;  // per channel, at the start of every block
inline constexpr std::size_t kHeaderFrames = 2;
inline constexpr std::size_t kMaxPredictors = 256;  // a block names its predictor in one byte

// A predictor: the weights of the newest and the one before, scaled by 256.
struct Coefficients {
  std::int16_t newest = 0;
  std::int16_t older = 0;
};

// The seven predictors every encoder writes into its format chunk; used where the chunk has none.
inline constexpr Coefficients kStandardPredictors[7] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                                        {240, 0}, {460, -208}, {392, -232}};

struct Channel {
  Coefficients predictor;
  int delta = 16;
  int newest = 0;
  int older = 0;
};

// Frames a block of `block_align` bytes holds: the headers' two and one per nibble after them.
// 0 when the block cannot hold the headers.
std::uint32_t block_capacity(std::uint32_t block_align, int channels);
// The bytes of the smallest block that holds `frames` (> 0) frames.
std::uint32_t block_bytes(std::uint32_t frames, int channels);

// Starts a block from its headers (kHeaderBytes per channel) and writes its first two frames to
// `out`. False when a header names a predictor the table does not have: the block is malformed.
bool start_block(const std::uint8_t* headers, int channels, const Coefficients* predictors,
                 std::size_t predictor_count, Channel* state, std::int16_t* out);

// Decodes `bytes` bytes of nibbles into 2 * bytes samples, interleaved as the channels are.
void decode(const std::uint8_t* in, std::size_t bytes, int channels, Channel* state, std::int16_t* out);

}  // namespace audiocmd::converter::ms
