// SPDX-License-Identifier: MIT
// The variable-bitrate encoder's bit reservoir (vbr_mtrh, the library's default limits), frame by
// frame: which bit rate the encoder picks for a frame of a given size, what main_data_begin it
// writes and what the reservoir holds after it; and the least bit budget the encoder gives a frame
// before it has to quantise it more coarsely, which depends on the reservoir. Lets the segmented
// encode follow the serial encoder's reservoir through frames another encoder made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "converter/mp3_frames.h"

namespace audiocmd::converter {

class ReservoirModel {
 public:
  ReservoirModel(bool mpeg1, int channels, std::uint32_t out_rate);

  struct Step {
    int kbps = 0;
    std::size_t main_begin = 0;  // bytes, as written in the frame
    int next = 0;                // the reservoir after the frame, in bits
    bool full = false;           // the reservoir overflowed and was cut to its most
  };
  // The frame the encoder writes for `used` bits of main data with `reservoir` bits in the
  // reservoir; `silent` when the psychoacoustic model found the frame silent.
  Step step(int reservoir, int used, bool silent) const;

  // The fewest bits the encoder lets frame `f` use before it squeezes it, with `reservoir` bits in
  // the reservoir. Never more than the true budget; larger with a fuller reservoir.
  int budget(int reservoir, const mp3::Frame& f) const;

  // The fewest bits frame `f` may use before the encoder, with `a` bits in the reservoir or with
  // `b`, would quantise it differently in the two states: INT_MAX when it gives the frame the
  // same granule budgets in both.
  int common_budget(int a, int b, const mp3::Frame& f) const;

 private:
  int frame_bits(int index, int reservoir) const;  // what a frame at bit rate `index` can hold
  struct Targets {
    int target = 0;  // per granule
    int extra = 0;   // the most a granule may take from the reservoir besides
  };
  Targets targets(int reservoir) const;

  int granules_;
  int channels_;
  int max_index_;
  int kbps_[15] = {};
  int mean_[15] = {};      // main data bits per granule at each bit rate
  int resv_max_[15] = {};  // the most the reservoir may keep at each bit rate
  int max_buffer_;
};

}  // namespace audiocmd::converter
