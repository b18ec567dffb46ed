// SPDX-License-Identifier: MIT
#include "spool_file.h"

#include <fcntl.h>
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
      transfer(::pwrite, fd_, static_cast<const unsigned char*>(data), size, kSpoolDataOffset + size_, done);
  size_ += done;  // a partial write still holds its bytes
  if (error != 0) return fail(error, "the spool could not take more of the capture");
  return success();
}

Error SpoolFile::read_at(std::uint64_t offset, void* data, std::size_t size) const noexcept {
  std::uint64_t done = 0;
  const int error =
      transfer(::pread, fd_, static_cast<unsigned char*>(data), size, kSpoolDataOffset + offset, done);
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
  return success();
}

Error SpoolFile::finish_as_wav(const std::uint8_t* header, std::uint64_t data_bytes) noexcept {
  std::uint64_t done = 0;
  const auto failed = [](int e) { return fail(e, "the spool could not be made the WAV file"); };
  if (const int e = transfer(::pwrite, fd_, header, kSpoolDataOffset, 0, done); e != 0) return failed(e);
  const std::uint64_t end = kSpoolDataOffset + data_bytes;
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
  unnamed_ = false;
  published_ = false;
}

}  // namespace audiocmd::platform
