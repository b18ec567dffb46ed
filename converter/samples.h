// SPDX-License-Identifier: MIT
// Sample conversion: samples as a WAV file stores them (8-bit unsigned, 24- and 64-bit, either
// byte order, float beyond full scale) to the types the encoder takes, and more than two channels
// mixed down to stereo.
#pragma once

#include <cstddef>
#include <cstdint>

#include "converter/wav_format.h"

namespace audiocmd::converter::samples {

// Reverses the bytes of each of `count` values in place (RIFX's big-endian samples).
void swap16(std::int16_t* values, std::size_t count);
void swap32(void* values, std::size_t count);
void swap64(void* values, std::size_t count);

// 8-bit (unsigned, 128 as zero), packed 24-bit and 64-bit samples to the full 32-bit range: the
// top bits of each, the rest dropped (a 24-bit sample's low byte is 0).
void widen_8(const std::uint8_t* in, std::int32_t* out, std::size_t count);
void widen_24(const std::uint8_t* in, std::int32_t* out, std::size_t count, bool big_endian);
void narrow_64(const std::uint8_t* in, std::int32_t* out, std::size_t count, bool big_endian);

// Clips to full scale (+-1) in place; NaN becomes silence.
void clip_floats(float* samples, std::size_t count);
void clip_floats(double* samples, std::size_t count);

// A file of more than two channels mixed to stereo as the ITU-R BS.775 downmix does it (and
// ffmpeg's): each speaker of the channel mask goes to its side, the centres (front, back, top) to
// both, the surrounds at -3 dB, an LFE the file's mask names left out. Channels the mask does not
// place, and the LFE position of a layout the file did not name, go to both sides like a centre.
// The weights are scaled so that the louder side's sum is at most 1: a full-scale input cannot
// clip.
class Mixdown {
 public:
  void start(const WavFormat& format);
  // Mixes `frames` frames as the file stores them (`format.block_align` bytes each) to
  // interleaved stereo floats.
  void mix(const std::uint8_t* in, std::size_t frames, float* out) const;

  // The weights of file channel `channel` on the left and the right.
  float left(std::size_t channel) const { return weights_[channel < kPlaced ? channel : kPlaced][0]; }
  float right(std::size_t channel) const { return weights_[channel < kPlaced ? channel : kPlaced][1]; }

 private:
  static constexpr std::size_t kPlaced = 32;  // channels the 32-bit mask can place; the rest share one
  template <typename Load>
  void mix_with(const std::uint8_t* in, std::size_t frames, float* out, Load load) const;

  WavFormat format_;
  float weights_[kPlaced + 1][2] = {};
};

}  // namespace audiocmd::converter::samples
