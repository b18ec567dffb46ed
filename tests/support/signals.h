// SPDX-License-Identifier: MIT
// Deterministic test signals of the kinds an encoder treats differently, interleaved frames in
// [-1, 1]: music-like (dense chords and broadband noise), speech-like (voiced bursts, fricatives
// and pauses), silence broken by short clicks, speech over a room's noise floor (pink noise at
// -67 dBFS RMS, what a take through a real input has under the voice) and pink noise at -12 dBFS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audiocmd::test {

enum class Signal { music, speech, silence, noisy_speech, noise };

std::vector<double> make_signal(Signal kind, std::size_t frames, std::uint32_t rate, int channels,
                                std::uint32_t seed = 1);

}  // namespace audiocmd::test
