// SPDX-License-Identifier: MIT
#include "tests/support/files.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace audiocmd::test {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state that the write does not clear, so this one
  // test covers both.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

LoopDevice::LoopDevice(const std::string& image_path, std::size_t size) : image(image_path) {
  // The image must have its full size before losetup runs, because the loop device takes its size
  // from the file.
  write_file(image, std::string(size, '\0'));
  const ProcessResult attached = run_process({"losetup", "--find", "--show", image});
  // losetup prints the device path and a newline, which is cut off here. On failure `device` stays
  // empty, and the destructor then detaches nothing.
  if (attached.exit_code == 0) device = attached.out.substr(0, attached.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (!device.empty()) run_process({"losetup", "--detach", device});
}

}  // namespace audiocmd::test
