// SPDX-License-Identifier: MIT
// Whole files read and written at once, as bytes or as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace audiocmd::test {

// The whole file (empty when it cannot be read): as bytes, or as text with read_file<std::string>.
template <typename Bytes = std::vector<std::uint8_t>>
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes the file, replacing it; throws std::runtime_error when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace audiocmd::test
