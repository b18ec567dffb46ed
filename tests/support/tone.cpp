// SPDX-License-Identifier: MIT
#include "tests/support/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audiocmd::test {

// Pulls one channel out of interleaved audio and measures it: frequency from the timing of upward
// zero crossings, strength at one frequency from a Goertzel recurrence, and overall level as a
// root mean square. The measuring functions expect a single channel, so interleaved data goes
// through channel_of first.
std::vector<float> channel_of(const std::vector<float>& interleaved, int channels, int index) {
  std::vector<float> out;
  if (channels <= 0) return out;
  out.reserve(interleaved.size() / static_cast<std::size_t>(channels));
  for (std::size_t i = static_cast<std::size_t>(index); i < interleaved.size();
       i += static_cast<std::size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

double estimate_frequency(const std::vector<float>& x, double rate) {
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Linear interpolation between the two samples: -1 then 3 at i = 1 gives 0 + -1 / -4 = 0.25.
      const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // n crossings enclose n - 1 whole periods, hence the subtraction.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

double tone_amplitude(const std::vector<float>& x, double rate, double freq) {
  if (x.empty()) return 0;
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude from the last two states; rounding can push it just below zero, so it is
  // clamped before the root.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double rms(const std::vector<float>& x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

}  // namespace audiocmd::test
