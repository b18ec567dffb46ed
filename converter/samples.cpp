// SPDX-License-Identifier: MIT
#include "converter/samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "converter/g711.h"

namespace audiocmd::converter::samples {
namespace {

// byteswap is C++23.
constexpr std::uint16_t byteswap(std::uint16_t v) {
  return __builtin_bswap16(v);
}
constexpr std::uint32_t byteswap(std::uint32_t v) {
  return __builtin_bswap32(v);
}
constexpr std::uint64_t byteswap(std::uint64_t v) {
  return __builtin_bswap64(v);
}

// Full scale is +-1; NaN becomes silence. The encoder converts samples to integers internally,
// where values far beyond full scale would overflow. Written without branches (NaN fails every
// comparison), so that the compiler may vectorise the loop.
template <typename T>
T clip_float(T v) {
  v = v == v ? v : T(0);
  v = T(-1) > v ? T(-1) : v;
  return T(1) < v ? T(1) : v;
}

template <typename T>
void clip(T* __restrict samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) samples[i] = clip_float(samples[i]);
}

std::int32_t widen_24_one(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 24);
}
std::int32_t widen_24_one_be(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[0]} << 24);
}

std::uint64_t load64(const std::uint8_t* p, bool big_endian) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return big_endian != (std::endian::native == std::endian::big) ? byteswap(v) : v;
}
template <typename T>
T load(const std::uint8_t* p, bool big_endian) {
  std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                          std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, T>>
      bits;
  std::memcpy(&bits, p, sizeof bits);
  if (big_endian != (std::endian::native == std::endian::big)) bits = byteswap(bits);
  return std::bit_cast<T>(bits);
}

// Speaker positions of WAVE_FORMAT_EXTENSIBLE's channel mask, bit by bit: the weight each has on
// the left and the right. -3 dB for the centre and the surrounds, -6 dB for a back or top centre
// (a surround that is also a centre), 0 for the LFE.
constexpr float kMinus3dB = 0.70710678f;
constexpr float kMinus6dB = 0.5f;
constexpr float kSpeakerWeights[18][2] = {
    {1, 0},                  // front left
    {0, 1},                  // front right
    {kMinus3dB, kMinus3dB},  // front centre
    {0, 0},                  // low frequency
    {kMinus3dB, 0},          // back left
    {0, kMinus3dB},          // back right
    {1, 0},                  // front left of centre
    {0, 1},                  // front right of centre
    {kMinus6dB, kMinus6dB},  // back centre
    {kMinus3dB, 0},          // side left
    {0, kMinus3dB},          // side right
    {kMinus6dB, kMinus6dB},  // top centre
    {kMinus3dB, 0},          // top front left
    {kMinus6dB, kMinus6dB},  // top front centre
    {0, kMinus3dB},          // top front right
    {kMinus3dB, 0},          // top back left
    {kMinus6dB, kMinus6dB},  // top back centre
    {0, kMinus3dB},          // top back right
};
constexpr int kLowFrequencyBit = 3;
// A channel the mask does not place (past its bits, or on a bit it leaves undefined), and the LFE
// position of a layout the file did not name: to both sides like a centre.
constexpr float kUnplaced[2] = {kMinus3dB, kMinus3dB};

// Reverses the bytes of each of `count` words of type Word stored at `values` (any alignment).
template <typename Word>
void swap_words(void* values, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(values);
  for (std::size_t i = 0; i < count; ++i, p += sizeof(Word)) {
    Word v;
    std::memcpy(&v, p, sizeof v);
    v = byteswap(v);
    std::memcpy(p, &v, sizeof v);
  }
}

}  // namespace

void swap16(std::int16_t* values, std::size_t count) {
  swap_words<std::uint16_t>(values, count);
}

void swap32(void* values, std::size_t count) {
  swap_words<std::uint32_t>(values, count);
}

void swap64(void* values, std::size_t count) {
  swap_words<std::uint64_t>(values, count);
}

void widen_8(const std::uint8_t* in, std::int32_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int32_t>(std::uint32_t{in[i] ^ 0x80u} << 24);
}

void widen_24(const std::uint8_t* __restrict in, std::int32_t* __restrict out, std::size_t count,
              bool big_endian) {
  if (big_endian) {
    for (std::size_t i = 0; i < count; ++i) out[i] = widen_24_one_be(in + 3 * i);
  } else {
    for (std::size_t i = 0; i < count; ++i) out[i] = widen_24_one(in + 3 * i);
  }
}

void narrow_64(const std::uint8_t* in, std::int32_t* out, std::size_t count, bool big_endian) {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(load64(in + 8 * i, big_endian) >> 32));
}

void clip_floats(float* samples, std::size_t count) {
  clip(samples, count);
}
void clip_floats(double* samples, std::size_t count) {
  clip(samples, count);
}

void Mixdown::start(const WavFormat& format) {
  format_ = format;
  std::uint32_t mask = format.channel_mask;
  float sum[2] = {0, 0};
  const auto files = static_cast<std::size_t>(format.file_channels);
  for (std::size_t c = 0; c <= kPlaced; ++c) {
    const float* w = kUnplaced;
    if (c < kPlaced && mask != 0) {
      const int bit = std::countr_zero(mask);
      mask &= mask - 1;
      if (bit < static_cast<int>(std::size(kSpeakerWeights)) &&
          (bit != kLowFrequencyBit || format.mask_named))
        w = kSpeakerWeights[bit];
    }
    weights_[c][0] = w[0];
    weights_[c][1] = w[1];
    // Channels past the placed ones all take the last weights.
    const std::size_t share = c < kPlaced ? (c < files ? 1 : 0) : (files > kPlaced ? files - kPlaced : 0);
    sum[0] += w[0] * static_cast<float>(share);
    sum[1] += w[1] * static_cast<float>(share);
  }
  const float scale = 1.0f / std::max({sum[0], sum[1], 1.0f});
  for (auto& w : weights_) {
    w[0] *= scale;
    w[1] *= scale;
  }
}

template <typename Load>
void Mixdown::mix_with(const std::uint8_t* in, std::size_t frames, float* out, Load load) const {
  const auto channels = static_cast<std::size_t>(format_.file_channels);
  const std::size_t width = format_.container_bytes;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* frame = in + f * format_.block_align;
    float l = 0, r = 0;
    const std::size_t placed = std::min(channels, kPlaced);
    for (std::size_t c = 0; c < placed; ++c) {
      const float v = load(frame + c * width);
      l += weights_[c][0] * v;
      r += weights_[c][1] * v;
    }
    float rest = 0;
    for (std::size_t c = placed; c < channels; ++c) rest += load(frame + c * width);
    out[2 * f] = std::clamp(l + weights_[kPlaced][0] * rest, -1.0f, 1.0f);
    out[2 * f + 1] = std::clamp(r + weights_[kPlaced][1] * rest, -1.0f, 1.0f);
  }
}

void Mixdown::mix(const std::uint8_t* in, std::size_t frames, float* out) const {
  const bool be = format_.big_endian;
  switch (format_.encoding) {
    case Encoding::a_law:
    case Encoding::mu_law: {
      const g711::Law law = format_.encoding == Encoding::a_law ? g711::Law::a_law : g711::Law::mu_law;
      return mix_with(in, frames, out,
                      [law](const std::uint8_t* p) { return g711::expand(law, *p) / 32768.0f; });
    }
    case Encoding::ieee_float:
      if (format_.container_bytes == 4)
        return mix_with(in, frames, out,
                        [be](const std::uint8_t* p) { return clip_float(load<float>(p, be)); });
      return mix_with(in, frames, out, [be](const std::uint8_t* p) {
        return static_cast<float>(clip_float(load<double>(p, be)));
      });
    default:
      break;
  }
  switch (format_.container_bytes) {
    case 1:
      return mix_with(in, frames, out, [](const std::uint8_t* p) { return (*p - 128) / 128.0f; });
    case 2:
      return mix_with(in, frames, out,
                      [be](const std::uint8_t* p) { return load<std::int16_t>(p, be) / 32768.0f; });
    case 3:
      return mix_with(in, frames, out, [be](const std::uint8_t* p) {
        return static_cast<float>(be ? widen_24_one_be(p) : widen_24_one(p)) / 2147483648.0f;
      });
    case 4:
      return mix_with(in, frames, out,
                      [be](const std::uint8_t* p) { return load<std::int32_t>(p, be) / 2147483648.0f; });
    default:
      return mix_with(in, frames, out, [be](const std::uint8_t* p) {
        return static_cast<float>(static_cast<double>(load<std::int64_t>(p, be)) / 9223372036854775808.0);
      });
  }
}

}  // namespace audiocmd::converter::samples
