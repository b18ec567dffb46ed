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

 private:
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t period_frames_ = 1024;
};

}  // namespace audiocmd::platform
