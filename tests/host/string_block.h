// SPDX-License-Identifier: MIT
// Builds a command-table string block at compile time, so a test module can carry one in its
// ".cmdtable" section: magic "CMDTABLE", u16 version, language, first ID and count, then each
// string as a u16 length and UTF-16LE code units (ASCII input only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cmdtest {

constexpr std::size_t text_length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

template <std::size_t Count>
constexpr std::size_t block_size(const char* const (&strings)[Count]) {
  std::size_t size = 16;
  for (const char* s : strings) size += 2 + 2 * text_length(s);
  return size;
}

template <std::size_t Size, std::size_t Count>
constexpr std::array<unsigned char, Size> build_block(const char* const (&strings)[Count],
                                                      std::uint16_t first_id, std::uint16_t language) {
  std::array<unsigned char, Size> b{};
  std::size_t at = 0;
  auto put16 = [&](std::size_t v) {
    b[at++] = static_cast<unsigned char>(v & 0xFF);
    b[at++] = static_cast<unsigned char>((v >> 8) & 0xFF);
  };
  for (char c : {'C', 'M', 'D', 'T', 'A', 'B', 'L', 'E'}) b[at++] = static_cast<unsigned char>(c);
  put16(1);
  put16(language);
  put16(first_id);
  put16(Count);
  for (const char* s : strings) {
    put16(text_length(s));
    for (std::size_t i = 0; s[i] != '\0'; ++i) put16(static_cast<unsigned char>(s[i]));
  }
  return b;
}

}  // namespace cmdtest
