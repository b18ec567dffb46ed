// SPDX-License-Identifier: MIT
#include "tests/support/signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace audiocmd::test {
namespace {

constexpr double kTau = 2 * std::numbers::pi;

// Paul Kellet's filter: white noise in, pink noise out (about -10 dB RMS for white in [-1, 1]).
struct Pink {
  // Filter memory carried from sample to sample, so one Pink must serve one continuous stream.
  double b[7] = {};
  double next(double w) {
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    // b[6] is read before it is updated below, so it adds a share of the previous white sample,
    // not the current one.
    const double pink = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362) * 0.11;
    b[6] = w * 0.115926;
    return pink;
  }
};

// Sawtooth chords with vibrato over a square bass, a new chord every 2 s, a swelling level and
// pulsing pink noise (Paul Kellet's filter); channel 1 mixes the voices differently.
void music(std::vector<double>& out, std::size_t frames, double rate, int channels, std::mt19937& rng) {
  static constexpr double kChords[][4] = {{110.0, 261.63, 329.63, 392.00},
                                          {87.31, 349.23, 440.00, 523.25},
                                          {98.00, 293.66, 392.00, 493.88},
                                          {82.41, 329.63, 415.30, 493.88}};
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  Pink filter;
  double phase[4] = {};
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The chord follows from the time alone: at t = 5 s the index is 2, and at 8 s it wraps to 0.
    const auto& chord = kChords[static_cast<std::size_t>(t / 2.0) % 4];
    const double level = 0.55 + 0.35 * std::sin(kTau * 0.1 * t);
    double voice[4];
    for (int k = 0; k < 4; ++k) {
      // Phase counts cycles and is accumulated, not computed from t, so the waveform does not jump
      // when vibrato or a new chord changes the frequency. At 44100 Hz, a 110 Hz voice advances
      // about 0.0025 a sample.
      phase[k] += chord[k] * (1.0 + 0.004 * std::sin(kTau * (4.5 + 0.3 * k) * t)) / rate;
      phase[k] -= std::floor(phase[k]);
      voice[k] = k == 0 ? (phase[k] < 0.5 ? 1.0 : -1.0) : 2.0 * phase[k] - 1.0;
    }
    // Drawn once a frame, outside the channel loop, so both channels carry the same noise.
    const double pink = filter.next(white(rng));
    const double pulse = 0.5 + 0.5 * std::cos(kTau * 2.0 * t);
    for (int c = 0; c < channels; ++c) {
      // Only the weights of voices 1 and 3 trade places. They sum to 0.53 on either side, so the
      // channels differ without one having the larger peak limit.
      const double mix = c == 0 ? 0.20 * voice[0] + 0.16 * voice[1] + 0.10 * voice[2] + 0.07 * voice[3]
                                : 0.20 * voice[0] + 0.07 * voice[1] + 0.10 * voice[2] + 0.16 * voice[3];
      out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          std::clamp(level * mix + 0.12 * pulse * pink, -1.0, 1.0);
    }
  }
}

// Syllables of 150-300 ms: a glottal pulse train (pitch gliding around 120-220 Hz) through two
// resonators for the formants, now and then a burst of hiss, and pauses of up to 0.6 s between words.
void speech(std::vector<double>& out, std::size_t frames, double rate, int channels, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::size_t i = 0;
  // Resonator and pulse state outlives the syllable, so one sound rings on into the next or into a
  // pause.
  double y1[2] = {}, y2[2] = {}, phase = 0;
  while (i < frames) {
    const auto len = static_cast<std::size_t>(rate * (0.15 + 0.15 * u(rng)));
    // Hiss counts only where there is no pause, so about 15 % of syllables (0.75 * 0.2) are hiss.
    const bool pause = u(rng) < 0.25, hiss = u(rng) < 0.2;
    const double pitch = 120 + 100 * u(rng), f1 = 300 + 500 * u(rng), f2 = 900 + 1600 * u(rng);
    const double gain = 0.2 + 0.5 * u(rng);
    for (std::size_t k = 0; k < len && i < frames; ++k, ++i) {
      double x = 0;
      if (!pause) {
        // Half a sine, zero at the syllable's start and near zero at its end, so the excitation
        // fades in and out without a step.
        const double env = std::sin(std::numbers::pi * static_cast<double>(k) / static_cast<double>(len));
        if (hiss) {
          x = env * (u(rng) - 0.5) * 0.6;
        } else {
          // The pitch falls by a tenth over the syllable: 200 Hz at its start ends near 180 Hz.
          phase += pitch * (1.0 - 0.1 * static_cast<double>(k) / static_cast<double>(len)) / rate;
          // One nonzero sample for each completed cycle. The test must come before the whole cycle
          // is taken off the phase, or no pulse would ever fire.
          x = phase >= 1.0 ? env : 0.0;
          phase -= std::floor(phase);
        }
      }
      double v = 0;
      const double fs[2] = {f1, f2};
      for (int r = 0; r < 2; ++r) {  // two-pole resonators
        // The radius must stay below 1 for the ringing to die away: at 0.97 it shrinks to about 5
        // % in 100 samples.
        const double radius = 0.97, theta = kTau * fs[r] / rate;
        const double y = x + 2 * radius * std::cos(theta) * y1[r] - radius * radius * y2[r];
        y2[r] = y1[r];
        y1[r] = y;
        v += y * (r == 0 ? 0.05 : 0.03);
      }
      for (int c = 0; c < channels; ++c) {
        out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            std::clamp(gain * v * (c == 0 ? 1.0 : 0.8), -1.0, 1.0);
      }
    }
  }
}

// Digital silence with a click (a few samples at half scale) every 1-3 s.
void silence(std::vector<double>& out, std::size_t frames, double rate, int channels, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(1.0, 3.0);
  // The bound keeps all four samples of a click inside the buffer. The first click comes no
  // earlier than 1 s, so a shorter signal is entirely zero.
  for (auto at = static_cast<std::size_t>(rate * u(rng)); at + 4 < frames;
       at += static_cast<std::size_t>(rate * u(rng))) {
    for (std::size_t k = 0; k < 4; ++k) {
      for (int c = 0; c < channels; ++c)
        out[(at + k) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = 0.5;
    }
  }
}

// Pink noise, each channel its own, added to `out` at `dbfs` RMS.
void add_pink(std::vector<double>& out, int channels, double dbfs, std::mt19937& rng) {
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  std::vector<double> noise(out.size());
  for (int c = 0; c < channels; ++c) {
    // A fresh filter for each channel, which walks its own samples of the interleaved buffer,
    // keeps one channel's noise out of the other's.
    Pink filter;
    for (std::size_t i = static_cast<std::size_t>(c); i < noise.size();
         i += static_cast<std::size_t>(channels))
      noise[i] = filter.next(white(rng));
  }
  double power = 0;
  for (double v : noise) power += v * v;
  // The gain comes from the measured power of all channels together: -20 dBFS asks for an RMS of
  // 0.1. Zero power, as with an empty buffer, gives a gain of 0 and avoids a division by zero.
  const double scale =
      power > 0 ? std::pow(10.0, dbfs / 20) / std::sqrt(power / static_cast<double>(noise.size())) : 0;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::clamp(out[i] + noise[i] * scale, -1.0, 1.0);
}

}  // namespace

std::vector<double> make_signal(Signal kind, std::size_t frames, std::uint32_t rate, int channels,
                                std::uint32_t seed) {
  // The zeros matter: silence() writes only its clicks, and add_pink() adds to what is there.
  std::vector<double> out(frames * static_cast<std::size_t>(channels), 0.0);
  // All randomness comes from this one generator, so the order of draws is part of the signal: an
  // added or moved draw changes what a given seed produces.
  std::mt19937 rng(seed);
  switch (kind) {
    case Signal::music:
      music(out, frames, rate, channels, rng);
      break;
    case Signal::speech:
      speech(out, frames, rate, channels, rng);
      break;
    case Signal::silence:
      silence(out, frames, rate, channels, rng);
      break;
    case Signal::noisy_speech:
      // Speech must come first, because it overwrites the samples while add_pink() adds to them.
      speech(out, frames, rate, channels, rng);
      add_pink(out, channels, -67, rng);
      break;
    case Signal::noise:
      add_pink(out, channels, -12, rng);
      break;
  }
  return out;
}

}  // namespace audiocmd::test
