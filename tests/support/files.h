// SPDX-License-Identifier: MIT
// Whole files read and written at once, as bytes or as text; a block device over a file.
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

// A loop block device (root only) over a new image file `image` of `size` zero bytes, detached on
// destruction; `device` is empty where none could be attached. What a test wrongly writes to the
// device lands in the image, where the test sees it.
struct LoopDevice {
  LoopDevice(const std::string& image, std::size_t size);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  std::string image, device;
};

}  // namespace audiocmd::test
