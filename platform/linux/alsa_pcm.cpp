// SPDX-License-Identifier: MIT
#include "alsa_pcm.h"

#include <cerrno>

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
  return success();
}

}  // namespace audiocmd::platform
