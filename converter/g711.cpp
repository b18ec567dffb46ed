// SPDX-License-Identifier: MIT
#include "converter/g711.h"

#include <array>

namespace audiocmd::converter::g711 {
namespace {

// A-law: the code is stored with its even bits inverted; 3 bits of segment, 4 of mantissa.
constexpr std::int16_t expand_a_law(std::uint8_t code) {
  const int a = code ^ 0x55;
  const int segment = (a & 0x70) >> 4;
  int magnitude = (a & 0x0F) << 4;
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (segment - 1);
  }
  return static_cast<std::int16_t>((a & 0x80) != 0 ? magnitude : -magnitude);
}

// mu-law: the code is stored inverted; the bias of 0x84 makes the segments line up.
constexpr std::int16_t expand_mu_law(std::uint8_t code) {
  const int u = static_cast<std::uint8_t>(~code);
  const int magnitude = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return static_cast<std::int16_t>((u & 0x80) != 0 ? 0x84 - magnitude : magnitude - 0x84);
}

template <std::int16_t (*Expand)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> make_table() {
  std::array<std::int16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = Expand(static_cast<std::uint8_t>(i));
  return table;
}

constexpr std::array<std::int16_t, 256> kALaw = make_table<expand_a_law>();
constexpr std::array<std::int16_t, 256> kMuLaw = make_table<expand_mu_law>();

// The ends of both scales, as G.711 defines them.
static_assert(kALaw[0xD5] == 8 && kALaw[0x55] == -8 && kALaw[0xAA] == 32256 && kALaw[0x2A] == -32256);
static_assert(kMuLaw[0xFF] == 0 && kMuLaw[0x7F] == 0 && kMuLaw[0x80] == 32124 && kMuLaw[0x00] == -32124);

}  // namespace

std::int16_t expand(Law law, std::uint8_t code) {
  return (law == Law::a_law ? kALaw : kMuLaw)[code];
}

void decode(Law law, const std::uint8_t* in, std::size_t count, std::int16_t* out) {
  const std::array<std::int16_t, 256>& table = law == Law::a_law ? kALaw : kMuLaw;
  for (std::size_t i = 0; i < count; ++i) out[i] = table[in[i]];
}

}  // namespace audiocmd::converter::g711
