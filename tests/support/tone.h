// SPDX-License-Identifier: MIT
// Tone analysis for checking decoded audio: which frequency a channel carries and how strongly.
#pragma once

#include <cstddef>
#include <vector>

namespace audiocmd::test {

// One channel of interleaved samples.
std::vector<float> channel_of(const std::vector<float>& interleaved, int channels, int index);

// Frequency of a steady tone from its zero crossings (interpolated between samples), in Hz.
// Returns 0 when the signal has fewer than two upward crossings.
double estimate_frequency(const std::vector<float>& samples, double rate);

// Amplitude (peak, full scale = 1) of the component at `freq` Hz, by the Goertzel algorithm over the
// whole block. A pure sine of amplitude A at a frequency that fits the block gives about A.
double tone_amplitude(const std::vector<float>& samples, double rate, double freq);

double rms(const std::vector<float>& samples);

}  // namespace audiocmd::test
