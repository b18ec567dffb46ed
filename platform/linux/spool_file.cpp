#include "spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace audiocmd::platform {

SpoolFile::~SpoolFile() {
  close();
}

int SpoolFile::create() noexcept {
  close();
  // $TMPDIR when it is set. Otherwise /var/tmp, which is meant for large temporary files and is on
  // disk where /tmp may be memory (tmpfs) and hours of audio would fill it; /tmp if that fails.
  const char* tmpdir = std::getenv("TMPDIR");
  const bool have_tmpdir = tmpdir != nullptr && *tmpdir != '\0';
  const char* const candidates[] = {have_tmpdir ? tmpdir : "/var/tmp", have_tmpdir ? nullptr : "/tmp"};
  int error = ENOENT;
  for (const char* dir : candidates) {
    if (dir == nullptr) break;
    std::string name;
    try {
      name = std::string(dir) + "/audiocmd-spool-XXXXXX";
    } catch (...) {
      return ENOMEM;
    }
    // mkstemp creates the file with mode 0600 and O_EXCL; it is unlinked at once, so it goes away
    // with the process however that ends.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      continue;
    }
    ::unlink(name.c_str());
    fd_ = fd;
    size_ = 0;
    return 0;
  }
  return error;
}

int SpoolFile::append(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int SpoolFile::read_at(std::uint64_t offset, void* data, std::size_t size) const noexcept {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int SpoolFile::truncate() noexcept {
  if (::ftruncate(fd_, 0) != 0) return errno;
  size_ = 0;
  return 0;
}

void SpoolFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

}  // namespace audiocmd::platform
