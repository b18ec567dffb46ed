// SPDX-License-Identifier: MIT
// The capture device's own storage: an anonymous temporary file, mode 0600, in $TMPDIR (else
// /var/tmp, else /tmp), made without a name (O_TMPFILE; where the file system has none, a unique
// mkstemp name unlinked at once), so it holds hours of audio without memory and nothing is ever
// left on disk, whatever way the process ends. A file made without a name can be given one: a save
// on the same file system moves the spool into place as the WAV file itself (publish).
//
// The audio starts at kSpoolDataOffset: the room before it is kept for a WAV header, so that the
// spool under a file size limit holds no more than a WAV file of it may, and can become one.
//
// One writer (append) and any number of readers of the part already written may work at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "wav_header.h"

namespace audiocmd::platform {

inline constexpr std::uint64_t kSpoolDataOffset = kWavHeaderSize;

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  // Creates the file.
  Error create() noexcept;
  bool is_open() const { return fd_ >= 0; }

  // Appends `size` bytes; fails with ENOSPC, EFBIG, EIO, ... (what fitted is kept all the same).
  Error append(const void* data, std::size_t size) noexcept;
  // Reads exactly `size` bytes at `offset` of the audio, which must lie in what the file holds.
  Error read_at(std::uint64_t offset, void* data, std::size_t size) const noexcept;
  // Empties the file for a new capture, its header room kept. A published spool is left to its
  // new owner: a fresh file takes its place. With `hole` (tests), the audio starts after that many
  // bytes of nothing (a hole in the file, zeros when read), as if they had been captured already.
  Error truncate(std::uint64_t hole = 0) noexcept;
  std::uint64_t size() const { return size_; }
  // The open file, for copies that stay in the kernel; its audio starts at data_offset(). -1 when
  // closed.
  int fd() const { return fd_; }
  // Where the audio starts in the file: kSpoolDataOffset, or further on once room for an RF64
  // header was made before it (finish_as_wav).
  std::uint64_t data_offset() const { return data_offset_; }

  // True when the file can be given a name: made with O_TMPFILE and not published yet.
  bool publishable() const { return fd_ >= 0 && unnamed_ && !published_; }
  // Makes the file a WAV file of its first `data_bytes` bytes of audio in `format`: writes its
  // header into the room before them, cuts what follows (a pad byte after an odd size) and syncs it. An RF64
  // header, longer than the room, gets a block of the file system's put before the audio, the header's data
  // chunk at its end and a JUNK chunk between; EOPNOTSUPP where the file system cannot (tmpfs, Btrfs), with
  // the file as it was.
  Error finish_as_wav(const PcmFormat& format, std::uint64_t data_bytes) noexcept;
  // The file now has a name and an owner outside: it is read from, never written again.
  void mark_published() { published_ = true; }

  void close() noexcept;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t data_offset_ = kSpoolDataOffset;
  bool unnamed_ = false;
  bool published_ = false;
};

}  // namespace audiocmd::platform
