// SPDX-License-Identifier: MIT
// G.711 A-law and mu-law: each 8-bit code stands for one 16-bit sample, looked up in a table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace audiocmd::converter::g711 {

enum class Law { a_law, mu_law };

// Expands `count` codes from `in` to 16-bit samples in `out` (which may not overlap `in`).
void decode(Law law, const std::uint8_t* in, std::size_t count, std::int16_t* out);
// One code's sample.
std::int16_t expand(Law law, std::uint8_t code);

}  // namespace audiocmd::converter::g711
