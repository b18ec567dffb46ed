// SPDX-License-Identifier: MIT
#include "tests/support/files.h"

#include <stdexcept>

namespace audiocmd::test {

// Replaces a file's contents with the given bytes, the vector overload going through the text one.
// The single check after the write also catches a failed open, which leaves the stream failed.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace audiocmd::test
