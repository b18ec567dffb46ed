// SPDX-License-Identifier: MIT
#include "spool_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/spool_folders.h"

namespace audiocmd::platform {

SpoolFile::~SpoolFile() {
  close();
}

Error SpoolFile::create() noexcept {
  close();
  int error = ENOENT;
  for (const char* dir : spool_folders()) {
    if (dir == nullptr) break;
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (fd < 0) {
      // No O_TMPFILE here: mkstemp creates the file with mode 0600 and O_EXCL; it is unlinked at
      // once, so it goes away with the process however that ends.
      std::string name;
      try {
        name = std::string(dir) + "/audiocmd-spool-XXXXXX";
      } catch (...) {
        return fail(ENOMEM, "no memory for the spool file's name");
      }
      fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) {
        error = errno;
        continue;
      }
      ::unlink(name.c_str());
    }
    fd_ = fd;
    size_ = 0;
    unnamed_ = unnamed;
    published_ = false;
    if (::ftruncate(fd_, static_cast<off_t>(kSpoolDataOffset)) != 0) {
      error = errno;
      close();
      continue;
    }
    return success();
  }
  return fail(error, "no spool file for the capture can be made in $TMPDIR (else /var/tmp or /tmp)");
}

namespace {

// Moves `size` bytes between `data` and the file at `offset` with pread or pwrite, in as many calls
// as that takes; `done` counts the bytes moved. 0 or an errno value.
template <typename Io, typename Byte>
int transfer(Io io, int fd, Byte* data, std::size_t size, std::uint64_t offset, std::uint64_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = io(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

Error SpoolFile::append(const void* data, std::size_t size) noexcept {
  std::uint64_t done = 0;
  const int error =
      transfer(::pwrite, fd_, static_cast<const unsigned char*>(data), size, data_offset_ + size_, done);
  size_ += done;  // a partial write still holds its bytes
  if (error != 0) return fail(error, "the spool could not take more of the capture");
  return success();
}

Error SpoolFile::read_at(std::uint64_t offset, void* data, std::size_t size) const noexcept {
  std::uint64_t done = 0;
  const int error =
      transfer(::pread, fd_, static_cast<unsigned char*>(data), size, data_offset_ + offset, done);
  if (error != 0) return fail(error, "reading the spool failed");
  return success();
}

Error SpoolFile::truncate(std::uint64_t hole) noexcept {
  if (published_) {
    if (const Error e = create(); !e.ok()) return e;
  }
  if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(kSpoolDataOffset + hole)) != 0)
    return fail(errno, "the spool cannot be emptied for a new capture");
  size_ = hole;
  data_offset_ = kSpoolDataOffset;
  return success();
}

Error SpoolFile::finish_as_wav(const PcmFormat& format, std::uint64_t data_bytes) noexcept {
  std::uint64_t done = 0;
  const auto failed = [](int e) { return fail(e, "the spool could not be made the WAV file"); };
  if (wav_header(format, data_bytes).size > data_offset_) {
    // An RF64 header is longer than the room kept: room of one block of the file system's is put
    // before the audio, where the file system can (ext4, XFS), moving no data.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return failed(errno);
    const auto block = static_cast<std::uint64_t>(st.st_blksize);
    if (block < kRf64HeaderSize || block % 2 != 0 ||
        ::fallocate(fd_, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(block)) != 0)
      return fail(EOPNOTSUPP, "the spool's file system cannot make room for an RF64 header");
    data_offset_ += block;
  }
  const WavHeader header = wav_header(format, data_bytes, data_offset_);
  if (header.size == data_offset_) {
    if (const int e = transfer(::pwrite, fd_, header.bytes.data(), header.size, 0, done); e != 0)
      return failed(e);
  } else {
    // The header's chunks but the last, a JUNK chunk of zeros over the rest of the room, then the
    // data chunk's header just before the audio.
    static constexpr std::uint8_t kZeros[4096] = {};
    const std::uint64_t junk_at = header.size - 8;
    const std::uint64_t junk = data_offset_ - 8 - junk_at - 8;
    std::uint8_t junk_header[8] = {'J', 'U', 'N', 'K'};
    for (int i = 0; i < 4; ++i) junk_header[4 + i] = static_cast<std::uint8_t>(junk >> (8 * i));
    if (const int e = transfer(::pwrite, fd_, header.bytes.data(), junk_at, 0, done); e != 0)
      return failed(e);
    if (const int e = transfer(::pwrite, fd_, junk_header, 8, junk_at, done); e != 0) return failed(e);
    for (std::uint64_t at = junk_at + 8; at < data_offset_ - 8;) {
      const std::uint64_t n = std::min<std::uint64_t>(sizeof kZeros, data_offset_ - 8 - at);
      if (const int e = transfer(::pwrite, fd_, kZeros, n, at, done); e != 0) return failed(e);
      at += n;
    }
    if (const int e = transfer(::pwrite, fd_, header.bytes.data() + junk_at, 8, data_offset_ - 8, done);
        e != 0)
      return failed(e);
  }
  const std::uint64_t end = data_offset_ + data_bytes;
  if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) return failed(errno);
  if ((data_bytes & 1) != 0) {  // an odd-sized chunk is followed by a zero pad byte
    const std::uint8_t pad = 0;
    if (const int e = transfer(::pwrite, fd_, &pad, 1, end, done); e != 0) return failed(e);
  }
  size_ = std::min(size_, data_bytes);
  if (::fsync(fd_) != 0) return failed(errno);
  return success();
}

void SpoolFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  data_offset_ = kSpoolDataOffset;
  unnamed_ = false;
  published_ = false;
}

}  // namespace audiocmd::platform
