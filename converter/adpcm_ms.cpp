// SPDX-License-Identifier: MIT
#include "converter/adpcm_ms.h"

#include <algorithm>
#include <climits>

namespace audiocmd::converter::ms {
namespace {

constexpr int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                 768, 614, 512, 409, 307, 230, 230, 230};
constexpr int kMinDelta = 16;
// Keeps the step's growth (up to 768/256 per sample) from overflowing on a hostile stream; no real
// encoder comes near it.
constexpr int kMaxDelta = INT_MAX / 768;

std::int16_t le16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(p[0] | p[1] << 8);
}

std::int16_t expand(Channel& c, unsigned nibble) {
  // Sums of two 16-bit products can pass 31 bits; the prediction itself is back within 24.
  const long long weighted = static_cast<long long>(c.newest) * c.predictor.newest +
                             static_cast<long long>(c.older) * c.predictor.older;
  const int prediction = static_cast<int>(weighted >> 8);
  const int error = static_cast<int>(nibble) - ((nibble & 8) != 0 ? 16 : 0);
  const int sample = std::clamp(prediction + error * c.delta, -32768, 32767);
  c.older = c.newest;
  c.newest = sample;
  c.delta = std::clamp((kAdaptation[nibble] * c.delta) >> 8, kMinDelta, kMaxDelta);
  return static_cast<std::int16_t>(sample);
}

}  // namespace

std::uint32_t block_capacity(std::uint32_t block_align, int channels) {
  const std::uint32_t header =
      static_cast<std::uint32_t>(kHeaderBytes) * static_cast<std::uint32_t>(channels);
  if (channels <= 0 || block_align < header) return 0;
  return static_cast<std::uint32_t>(kHeaderFrames) +
         (block_align - header) * 2 / static_cast<std::uint32_t>(channels);
}

std::uint32_t block_bytes(std::uint32_t frames, int channels) {
  const auto n = static_cast<std::uint32_t>(channels);
  const std::uint32_t coded =
      frames > kHeaderFrames ? (frames - static_cast<std::uint32_t>(kHeaderFrames)) * n : 0;
  return static_cast<std::uint32_t>(kHeaderBytes) * n + (coded + 1) / 2;
}

bool start_block(const std::uint8_t* headers, int channels, const Coefficients* predictors,
                 std::size_t predictor_count, Channel* state, std::int16_t* out) {
  const std::size_t n = static_cast<std::size_t>(channels);
  for (std::size_t ch = 0; ch < n; ++ch) {
    const std::size_t predictor = headers[ch];
    if (predictor >= predictor_count) return false;
    Channel& c = state[ch];
    c.predictor = predictors[predictor];
    c.delta = le16(headers + n + 2 * ch);
    c.newest = le16(headers + 3 * n + 2 * ch);
    c.older = le16(headers + 5 * n + 2 * ch);
    out[ch] = static_cast<std::int16_t>(c.older);  // the older sample is the block's first
    out[n + ch] = static_cast<std::int16_t>(c.newest);
  }
  return true;
}

void decode(const std::uint8_t* in, std::size_t bytes, int channels, Channel* state, std::int16_t* out) {
  // Mono: both nibbles of a byte belong to the one channel; stereo: high nibble left, low right.
  Channel& first = state[0];
  Channel& second = state[channels == 2 ? 1 : 0];
  for (std::size_t i = 0; i < bytes; ++i) {
    out[2 * i] = expand(first, in[i] >> 4);
    out[2 * i + 1] = expand(second, in[i] & 0x0Fu);
  }
}

}  // namespace audiocmd::converter::ms
