// SPDX-License-Identifier: MIT
// Finds a named section in an ELF file image without loading it: reads only the ELF header, the
// section header table and the section-name string table, checking every offset and size against
// the image. Handles 32- and 64-bit files of either byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cmdhost {

// Returns the bytes of the first section called `name` (a view into `image`), or std::nullopt when
// the file is a valid ELF file that has no such section. Throws HostError (kModule) when `image`
// is not an ELF file, is truncated, or has inconsistent headers; the message does not name the file.
std::optional<std::span<const std::uint8_t>> find_elf_section(std::span<const std::uint8_t> image,
                                                              std::string_view name);

// A whole file in memory.
struct FileImage {
  std::unique_ptr<std::uint8_t[]> bytes;  // not zeroed first: read() fills it
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.get(), size}; }
};

// The largest module file cmdhost reads: many times the size of any module with an encoder inside.
inline constexpr std::uint64_t kMaxModuleBytes = 256ull << 20;

// Reads a whole ELF file into memory, once its first bytes show the ELF magic number and its size
// is at most kMaxModuleBytes (so that no other file is read to its end, however large). Throws
// HostError (kModule) naming the file when it cannot be read, is no ELF file or is too large.
FileImage read_elf_file(const std::string& path);

}  // namespace cmdhost
