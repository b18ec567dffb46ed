// SPDX-License-Identifier: MIT
// The capture device's own storage: an anonymous temporary file. It is created with a unique
// mkstemp name, mode 0600, in $TMPDIR (else /var/tmp, else /tmp) and unlinked at once, so it holds
// hours of audio without memory and nothing is ever left on disk, whatever way the process ends.
//
// The audio starts at kSpoolDataOffset: the room before it is kept for a WAV header, so that the
// spool under a file size limit holds no more than a WAV file of it may, and can become one.
//
// One writer (append) and any number of readers of the part already written may work at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wav_header.h"

namespace audiocmd::platform {

inline constexpr std::uint64_t kSpoolDataOffset = kWavHeaderSize;

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  // Creates the file. Returns 0 or an errno value.
  int create() noexcept;
  bool is_open() const { return fd_ >= 0; }

  // Appends `size` bytes; returns 0 or an errno value (ENOSPC, EIO, ...).
  int append(const void* data, std::size_t size) noexcept;
  // Reads exactly `size` bytes at `offset` of the audio, which must lie in what was appended.
  int read_at(std::uint64_t offset, void* data, std::size_t size) const noexcept;
  // Empties the file for a new capture, its header room kept.
  int truncate() noexcept;
  std::uint64_t size() const { return size_; }
  // The open file, for copies that stay in the kernel; its audio starts at kSpoolDataOffset. -1 when
  // closed.
  int fd() const { return fd_; }

  void close() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace audiocmd::platform
