// SPDX-License-Identifier: MIT
// The arithmetic is the encoder's own (libmp3lame's reservoir and VBR_new_iteration_loop), in
// integers as it does it; the model is checked against every frame a segment's encoder wrote
// before the segmented encode relies on it.
#include "converter/reservoir_model.h"

#include <algorithm>
#include <climits>

namespace audiocmd::converter {
namespace {

constexpr int kKbpsMpeg1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kKbpsMpeg2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kMaxBitsPerGranule = 7680;
constexpr int kMaxBitsPerChannel = 4095;

}  // namespace

ReservoirModel::ReservoirModel(bool mpeg1, int channels, std::uint32_t out_rate)
    : granules_(mpeg1 ? 2 : 1), channels_(channels), max_index_(out_rate < 16000 ? 8 : 14) {
  const int version = mpeg1 ? 1 : 0;
  const int side_bits = 8 * (4 + (mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17)));
  max_buffer_ = kMaxBitsPerGranule * (version + 1);  // the library's default buffer constraint
  const int resv_limit = 8 * 256 * granules_ - 8;
  for (int i = 1; i <= max_index_; ++i) {
    kbps_[i] = (mpeg1 ? kKbpsMpeg1 : kKbpsMpeg2)[i];
    const int length = 8 * ((version + 1) * 72000 * kbps_[i] / static_cast<int>(out_rate));
    mean_[i] = (length - side_bits) / granules_;
    resv_max_[i] = std::max(0, std::min(max_buffer_ - length, resv_limit));
  }
}

int ReservoirModel::frame_bits(int index, int reservoir) const {
  return std::min(mean_[index] * granules_ + std::min(reservoir, resv_max_[index]), max_buffer_);
}

ReservoirModel::Step ReservoirModel::step(int reservoir, int used, bool silent) const {
  // The lowest bit rate that holds the frame; then, unless the frame is silent, the highest one
  // whose unused bits still fit into the reservoir.
  int i = 1;
  while (i < max_index_ && used > frame_bits(i, reservoir)) ++i;
  int b = i;
  const int pad = silent ? 0 : resv_max_[max_index_];
  if (pad > 0) {
    b = max_index_;
    while (b > i && frame_bits(b, reservoir) - used > pad) --b;
  }
  // Byte alignment and overflow become stuffing, written before the frame's main data as far as
  // its main_data_begin reaches.
  const int after = reservoir - used + mean_[b] * granules_;
  int stuffing = after % 8;
  const int over = after - stuffing - resv_max_[b];
  if (over > 0) stuffing += over;
  const int before = std::min(reservoir, stuffing) / 8;
  return Step{kbps_[b], static_cast<std::size_t>(reservoir / 8 - before), after - stuffing, over > 0};
}

// The granule targets the encoder derives from the reservoir (ResvMaxBits), before it shares them
// out between the channels by their perceptual entropy.
ReservoirModel::Targets ReservoirModel::targets(int reservoir) const {
  const int mean = mean_[max_index_];
  const int resv_max = resv_max_[max_index_];
  Targets t;
  t.target = mean;
  int add = 0;
  if (reservoir * 10 > resv_max * 9) {
    add = reservoir - resv_max * 9 / 10;
    t.target += add;
  } else {
    t.target = static_cast<int>(t.target - .1 * mean);
  }
  t.extra = std::max(0, std::min(reservoir, resv_max * 6 / 10) - add);
  return t;
}

// The channels' budgets depend on the reservoir only through the targets, and through the frame
// limit they are scaled down to when their sum exceeds it. With the same targets, the budgets
// differ only where that limit cuts them, and it never cuts them below itself.
int ReservoirModel::common_budget(int a, int b, const mp3::Frame& f) const {
  const Targets ta = targets(a), tb = targets(b);
  if (ta.target != tb.target || ta.extra != tb.extra) return budget(std::min(a, b), f);
  const int limit = frame_bits(max_index_, std::min(a, b));
  if (granules_ * std::min(ta.target + ta.extra, kMaxBitsPerGranule) <= limit) return INT_MAX;
  return limit - granules_ * channels_;
}

int ReservoirModel::budget(int reservoir, const mp3::Frame& f) const {
  const int target = targets(reservoir).target;
  int sum = 0;
  for (int g = 0; g < granules_; ++g) {
    int active = 0;  // a channel without energy gets no budget
    for (int c = 0; c < channels_; ++c) active += f.granule_bits[g][c] > 0;
    sum +=
        std::min(active * std::min(kMaxBitsPerChannel, target / channels_), kMaxBitsPerGranule - channels_);
  }
  return std::min(sum, frame_bits(max_index_, reservoir) - granules_ * channels_);
}

}  // namespace audiocmd::converter
