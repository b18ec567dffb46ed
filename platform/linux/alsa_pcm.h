// SPDX-License-Identifier: MIT
// ALSA PCM set-up for the capture layer: the "default" capture PCM opened, its format checked and
// installed, and ALSA's own diagnostics kept quiet. Used by the audio thread alone.
#pragma once

// alsa-lib 1.2's error.h declares snd_lib_error_set_local outside its extern "C" block; read it
// first, as C, so that C++ finds the library's function.
#include <cstdarg>
extern "C" {
#include <alsa/error.h>
}

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "pcm_format.h"

namespace audiocmd::platform {

// True when `f` describes plain interleaved integer PCM we can capture: tag 1, a sample size ALSA
// names, and block alignment and byte rate that follow from channels, bits and rate.
bool consistent(const PcmFormat& f);

// ALSA prints its own diagnostics (no sound card, a configuration that does not resolve) to
// stderr. Inside a host the module reports through its error channel instead, so they are kept
// quiet on the audio thread, the one thread that talks to ALSA, for the life of this object. The
// handler is that thread's alone: the host's own use of ALSA keeps its messages.
class QuietAlsa {
 public:
  QuietAlsa();
  ~QuietAlsa();
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  snd_local_error_handler_t previous_;
};

// The capture PCM, from open() to close().
class AlsaPcm {
 public:
  AlsaPcm() = default;
  AlsaPcm(const AlsaPcm&) = delete;
  AlsaPcm& operator=(const AlsaPcm&) = delete;
  ~AlsaPcm() { close(); }

  // Opens "default" for capture, non-blocking. EBUSY (in use) or ENODEV (no input we can use).
  Error open();
  void close();

  // Installs `f` with our buffer and period times. EINVAL (a format the input cannot deliver) or
  // EIO (the input does not answer).
  Error install(const PcmFormat& f);

  snd_pcm_t* get() const { return pcm_; }
  snd_pcm_uframes_t period_frames() const { return period_frames_; }

  // Puts the channels of `frames` frames read from the PCM into WAV order, in place: a WAV file
  // without a channel mask (ours) is played in the order of the mask's bits, FL FR FC LFE BL BR
  // FLC FRC BC SL SR, while an input delivers its own (ALSA's is FL FR RL RR FC LFE SL SR). For 3
  // to 8 channels; fewer or more stay as they come.
  void to_wav_order(std::uint8_t* frames, std::size_t count) const;

 private:
  // Finds the input's channel positions (its channel map, else ALSA's standard order) and the
  // order that puts them into WAV order.
  void find_channel_order(const PcmFormat& f);
  template <unsigned Bytes>
  void reorder(std::uint8_t* frames, std::size_t count) const;

  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t period_frames_ = 1024;
  bool reorder_ = false;
  unsigned channels_ = 1;
  unsigned sample_bytes_ = 1;
  std::uint8_t order_[8] = {};  // the input's channel for each WAV channel
};

}  // namespace audiocmd::platform
