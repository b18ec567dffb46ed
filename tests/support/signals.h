// SPDX-License-Identifier: MIT
// Deterministic test signals of the kinds an encoder treats differently, interleaved frames in
// [-1, 1]: music-like (dense chords and broadband noise), speech-like (voiced bursts, fricatives
// and pauses) and silence broken by short clicks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace audiocmd::test {

enum class Signal { music, speech, silence };

std::vector<double> make_signal(Signal kind, std::size_t frames, std::uint32_t rate, int channels,
                                std::uint32_t seed = 1);

}  // namespace audiocmd::test
