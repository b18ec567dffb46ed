// SPDX-License-Identifier: MIT
#include "alsa_pcm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture_settings.h"

namespace audiocmd::platform {
namespace {

bool alsa_format(std::uint16_t bits, snd_pcm_format_t& out) {
  switch (bits) {
    case 8:
      out = SND_PCM_FORMAT_U8;
      return true;
    case 16:
      out = SND_PCM_FORMAT_S16_LE;
      return true;
    case 24:
      out = SND_PCM_FORMAT_S24_3LE;
      return true;
    case 32:
      out = SND_PCM_FORMAT_S32_LE;
      return true;
    default:
      return false;
  }
}

void ignore_alsa_message(const char*, int, const char*, int, const char*, va_list) {}

constexpr unsigned kMostOrderedChannels = 8;

// A speaker position's place in WAV order: the bit of WAVE_FORMAT_EXTENSIBLE's channel mask that
// names it. Positions the mask cannot name come after all others.
unsigned wav_rank(unsigned position) {
  switch (position & SND_CHMAP_POSITION_MASK) {
    case SND_CHMAP_FL:
      return 0;
    case SND_CHMAP_FR:
      return 1;
    case SND_CHMAP_FC:
      return 2;
    case SND_CHMAP_LFE:
      return 3;
    case SND_CHMAP_RL:
      return 4;
    case SND_CHMAP_RR:
      return 5;
    case SND_CHMAP_FLC:
      return 6;
    case SND_CHMAP_FRC:
      return 7;
    case SND_CHMAP_RC:
      return 8;
    case SND_CHMAP_SL:
      return 9;
    case SND_CHMAP_SR:
      return 10;
    case SND_CHMAP_TC:
      return 11;
    case SND_CHMAP_TFL:
      return 12;
    case SND_CHMAP_TFC:
      return 13;
    case SND_CHMAP_TFR:
      return 14;
    case SND_CHMAP_TRL:
      return 15;
    case SND_CHMAP_TRC:
      return 16;
    case SND_CHMAP_TRR:
      return 17;
    default:
      return 18;
  }
}

}  // namespace

bool consistent(const PcmFormat& f) {
  snd_pcm_format_t unused;
  if (f.format_tag != 1 || f.channels == 0 || f.samples_per_sec == 0 ||
      !alsa_format(f.bits_per_sample, unused)) {
    return false;
  }
  const std::uint32_t align = f.channels * (f.bits_per_sample / 8u);
  return f.block_align == align &&
         std::uint64_t{f.avg_bytes_per_sec} == std::uint64_t{align} * f.samples_per_sec;
}

QuietAlsa::QuietAlsa() : previous_(snd_lib_error_set_local(ignore_alsa_message)) {}

QuietAlsa::~QuietAlsa() {
  snd_lib_error_set_local(previous_);
}

Error AlsaPcm::open() {
  close();
  int err = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) {
    // ALSA keeps its parsed configuration for the life of the process, including choices made
    // while no audio server answered. Drop it and try once more with a fresh one; dropping it
    // again after a second failure lets a later open see a server that has come up since.
    snd_config_update_free_global();
    err = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      snd_config_update_free_global();
      pcm_ = nullptr;
      if (err == -EBUSY) return fail(EBUSY, "ALSA's default capture PCM is busy (in exclusive use)");
      return fail(ENODEV, "ALSA's default capture PCM cannot be opened (no audio server, no card)");
    }
  }
  return success();
}

void AlsaPcm::close() {
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

Error AlsaPcm::install(const PcmFormat& f) {
  snd_pcm_format_t sample_format;
  if (!consistent(f) || !alsa_format(f.bits_per_sample, sample_format))
    return fail(EINVAL,
                "the format's block alignment or byte rate does not follow from its channels, bits and rate");
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm_, hw) < 0) return fail(EIO, "the input gives no parameters (it is gone)");
  unsigned rate = f.samples_per_sec;
  // A format the input cannot deliver, named by the first parameter it refuses.
  if (snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
    return fail(EINVAL, "the input does not deliver interleaved samples");
  if (snd_pcm_hw_params_set_format(pcm_, hw, sample_format) < 0)
    return fail(EINVAL, "the input does not deliver that sample size");
  if (snd_pcm_hw_params_set_channels(pcm_, hw, f.channels) < 0)
    return fail(EINVAL, "the input does not deliver that many channels");
  if (snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) < 0)
    return fail(EINVAL, "the input does not deliver that rate");
  unsigned buffer = kBufferMicros;
  unsigned period = kPeriodMicros;
  snd_pcm_hw_params_set_buffer_time_near(pcm_, hw, &buffer, nullptr);
  snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, nullptr);
  if (snd_pcm_hw_params(pcm_, hw) < 0) return fail(EINVAL, "the input refuses the format as a whole");
  snd_pcm_uframes_t period_frames = 0;
  snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr);
  period_frames_ = period_frames > 0 ? period_frames : 1024;
  find_channel_order(f);
  return success();
}

void AlsaPcm::find_channel_order(const PcmFormat& f) {
  reorder_ = false;
  channels_ = f.channels;
  sample_bytes_ = f.bits_per_sample / 8u;
  if (channels_ < 3 || channels_ > kMostOrderedChannels) return;
  // An input that reports no map (the pulse plug-in, a file) delivers ALSA's standard order, the
  // one its surround PCMs and PulseAudio's ALSA channel map use.
  unsigned positions[kMostOrderedChannels] = {SND_CHMAP_FL, SND_CHMAP_FR,  SND_CHMAP_RL, SND_CHMAP_RR,
                                              SND_CHMAP_FC, SND_CHMAP_LFE, SND_CHMAP_SL, SND_CHMAP_SR};
  if (snd_pcm_chmap_t* map = snd_pcm_get_chmap(pcm_)) {
    if (map->channels == channels_) std::copy(map->pos, map->pos + channels_, positions);
    std::free(map);
  }
  for (unsigned c = 0; c < channels_; ++c) order_[c] = static_cast<std::uint8_t>(c);
  std::stable_sort(order_, order_ + channels_, [&](std::uint8_t a, std::uint8_t b) {
    return wav_rank(positions[a]) < wav_rank(positions[b]);
  });
  for (unsigned c = 0; c < channels_; ++c) reorder_ = reorder_ || order_[c] != c;
}

namespace {

// Frames of a size known here, so that the copies unroll into moves of registers.
template <unsigned Bytes, unsigned Channels>
void reorder_frames(std::uint8_t* frames, std::size_t count, const std::uint8_t* order) {
  std::uint8_t read[Channels * Bytes];
  for (std::uint8_t* p = frames; count > 0; --count, p += Channels * Bytes) {
    std::memcpy(read, p, Channels * Bytes);
    for (unsigned c = 0; c < Channels; ++c) std::memcpy(p + c * Bytes, read + order[c] * Bytes, Bytes);
  }
}

}  // namespace

template <unsigned Bytes>
void AlsaPcm::reorder(std::uint8_t* frames, std::size_t count) const {
  switch (channels_) {
    case 3:
      return reorder_frames<Bytes, 3>(frames, count, order_);
    case 4:
      return reorder_frames<Bytes, 4>(frames, count, order_);
    case 5:
      return reorder_frames<Bytes, 5>(frames, count, order_);
    case 6:
      return reorder_frames<Bytes, 6>(frames, count, order_);
    case 7:
      return reorder_frames<Bytes, 7>(frames, count, order_);
    default:
      return reorder_frames<Bytes, 8>(frames, count, order_);
  }
}

void AlsaPcm::to_wav_order(std::uint8_t* frames, std::size_t count) const {
  if (!reorder_) return;
  switch (sample_bytes_) {
    case 1:
      return reorder<1>(frames, count);
    case 2:
      return reorder<2>(frames, count);
    case 3:
      return reorder<3>(frames, count);
    default:
      return reorder<4>(frames, count);
  }
}

}  // namespace audiocmd::platform
