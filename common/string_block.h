// SPDX-License-Identifier: MIT
// The command table's string block, as a module carries it in its COMMAND_TABLE_SECTION and cmdhost
// reads it back. Layout (integers little-endian):
//
//   offset 0   8 bytes  magic "CMDTABLE"
//   offset 8   u16      layout version (kVersion)
//   offset 10  u16      language identifier
//   offset 12  u16      first string ID
//   offset 14  u16      number of strings
//   offset 16  the strings in order of ID, each a u16 count of UTF-16 code units followed by those
//              code units (no terminator): the layout of a string-table resource block.
//
// The encoder is constexpr, so that a module's table is built by the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

// The ELF section that holds the block (a macro: the section attribute takes a string literal).
#define AUDIOCMD_COMMAND_TABLE_SECTION ".cmdtable"

namespace audiocmd::string_block {

inline constexpr char kMagic[] = "CMDTABLE";
inline constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
inline constexpr std::size_t kHeaderSize = kMagicSize + 4 * 2;
inline constexpr std::uint16_t kVersion = 1;

// One string of a block as a view of its code units: from a NUL-terminated array or pointer, or a
// string or view of any character type.
template <typename S>
constexpr auto view_of(const S& s) {
  if constexpr (requires { s.data(), s.size(); }) {
    return std::basic_string_view(s.data(), s.size());
  } else {
    return std::basic_string_view(s);
  }
}

// Bytes of the block holding `strings`: a range of anything view_of() takes.
template <typename Strings>
constexpr std::size_t size(const Strings& strings) {
  std::size_t bytes = kHeaderSize;
  for (const auto& s : strings) bytes += 2 + 2 * view_of(s).size();
  return bytes;
}

// Writes the block for `strings` (IDs first_id, first_id + 1, ...) to `put`, one byte a call. Each
// code unit is written as it is: 8-bit strings must be ASCII, 16-bit ones UTF-16. `version` is
// for tests of the reader.
template <typename Strings, typename Put>
constexpr void write(const Strings& strings, std::uint16_t first_id, std::uint16_t language, Put put,
                     std::uint16_t version = kVersion) {
  auto put16 = [&](std::size_t v) {
    put(static_cast<std::uint8_t>(v & 0xFF));
    put(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < kMagicSize; ++i) put(static_cast<std::uint8_t>(kMagic[i]));
  put16(version);
  put16(language);
  put16(first_id);
  put16(static_cast<std::size_t>(std::end(strings) - std::begin(strings)));
  for (const auto& s : strings) {
    const auto view = view_of(s);
    put16(view.size());
    for (const auto c : view) put16(static_cast<std::make_unsigned_t<decltype(c)>>(c));
  }
}

// The block as bytes, for a constant placed in the section: Size is size(strings).
template <std::size_t Size, typename Strings>
constexpr std::array<std::uint8_t, Size> encode(const Strings& strings, std::uint16_t first_id,
                                                std::uint16_t language) {
  std::array<std::uint8_t, Size> bytes{};
  std::size_t at = 0;
  write(strings, first_id, language, [&](std::uint8_t b) { bytes[at++] = b; });
  return bytes;
}

}  // namespace audiocmd::string_block
