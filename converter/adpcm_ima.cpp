// SPDX-License-Identifier: MIT
#include "converter/adpcm_ima.h"

#include <algorithm>

namespace audiocmd::converter::ima {
namespace {

constexpr int kMaxIndex = 88;

// Each step is roughly a tenth above the one before, up to the 16-bit maximum; expand() clamps the
// index, so lookups stay inside the table.
constexpr std::int16_t kSteps[kMaxIndex + 1] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Indexed by the nibble without its sign bit: small differences lower the step slowly, large ones
// raise it fast.
constexpr int kIndexChange[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// The reference decoder's arithmetic: the difference is the sum of the step's shifted parts that the
// nibble's bits select, so its rounding matches what encoders assume.
std::int16_t expand(Channel& c, unsigned nibble) {
  const int step = kSteps[c.index];
  // This eighth is added for every nibble, so code 0 still moves the sample once the step reaches
  // 8. With step 16, nibble 5 gives 2 + 16 + 4 = 22.
  int diff = step >> 3;
  if ((nibble & 4) != 0) diff += step;
  if ((nibble & 2) != 0) diff += step >> 1;
  if ((nibble & 1) != 0) diff += step >> 2;
  c.sample = std::clamp((nibble & 8) != 0 ? c.sample - diff : c.sample + diff, -32768, 32767);
  c.index = std::clamp(c.index + kIndexChange[nibble & 7], 0, kMaxIndex);
  return static_cast<std::int16_t>(c.sample);
}

}  // namespace

std::uint32_t block_capacity(std::uint32_t block_align, int channels) {
  const std::uint32_t header =
      static_cast<std::uint32_t>(kHeaderBytes) * static_cast<std::uint32_t>(channels);
  // Checked before the subtraction and division below, which would otherwise wrap or divide by
  // zero.
  if (channels <= 0 || block_align < header) return 0;
  // Dividing first drops a partial group: 256 bytes mono give 1 + 252 / 4 * 8 = 505 frames.
  return 1 + (block_align - header) / (kGroupBytes * static_cast<std::uint32_t>(channels)) * kGroupFrames;
}

std::uint32_t block_bytes(std::uint32_t frames, int channels) {
  const auto n = static_cast<std::uint32_t>(channels);
  // The header supplies one frame; the rest round up to whole groups, so 10 frames need 2.
  const std::uint32_t groups = frames > 1 ? (frames - 1 + kGroupFrames - 1) / kGroupFrames : 0;
  return static_cast<std::uint32_t>(kHeaderBytes) * n + groups * static_cast<std::uint32_t>(kGroupBytes) * n;
}

bool start_block(const std::uint8_t* headers, int channels, Channel* state, std::int16_t* out) {
  for (int ch = 0; ch < channels; ++ch) {
    const std::uint8_t* h = headers + kHeaderBytes * static_cast<std::size_t>(ch);
    // On failure, earlier channels have already been overwritten in `state` and `out`.
    if (h[2] > kMaxIndex) return false;
    state[ch].sample = static_cast<std::int16_t>(h[0] | h[1] << 8);
    state[ch].index = h[2];
    out[ch] = static_cast<std::int16_t>(state[ch].sample);
  }
  return true;
}

void decode_group(const std::uint8_t* group, int channels, Channel* state, std::int16_t* out) {
  const std::size_t stride = static_cast<std::size_t>(channels);
  for (std::size_t ch = 0; ch < stride; ++ch) {
    const std::uint8_t* in = group + kGroupBytes * ch;
    std::int16_t* o = out + ch;
    for (std::size_t i = 0; i < kGroupBytes; ++i) {
      // The low nibble must be expanded first, as each call updates the state the next one uses.
      // In stereo, byte 1 fills o[4] and o[6].
      o[(2 * i) * stride] = expand(state[ch], in[i] & 0x0Fu);
      o[(2 * i + 1) * stride] = expand(state[ch], in[i] >> 4);
    }
  }
}

}  // namespace audiocmd::converter::ima
