// SPDX-License-Identifier: MIT
#include "wav_save.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/output_file.h"
#include "wav_header.h"

namespace audiocmd::platform {
namespace {

constexpr std::size_t kCopyChunk = 1u << 20;

int write_error() {
  return errno != 0 ? errno : EIO;
}

int write_all(std::FILE* stream, const std::uint8_t* data, std::size_t size) {
  errno = 0;
  return std::fwrite(data, 1, size, stream) == size ? 0 : write_error();
}

// A kernel copy that this pair of files does not take: the next way is tried for the rest.
bool copy_not_taken(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Copies the first `size` bytes of `spool`'s audio to `out` inside the kernel, without passing them
// through this process: copy_file_range (a shared extent where the file system has them, a copy
// in the page cache otherwise), else sendfile. Sets `copied` to the bytes moved; returns 0, or an
// errno value (EINVAL or ENOSYS: a destination that takes neither, so the caller copies the rest
// itself).
int send_spool(int out, const SpoolFile& spool, std::uint64_t size, std::uint64_t& copied) {
  off_t at = static_cast<off_t>(kSpoolDataOffset);
  const std::uint64_t end = kSpoolDataOffset + size;
  bool ranges = true;
  int error = 0;
  while (static_cast<std::uint64_t>(at) < end) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(end - static_cast<std::uint64_t>(at), 1u << 30));
    const ssize_t sent =
        ranges ? ::copy_file_range(spool.fd(), &at, out, nullptr, n, 0) : ::sendfile(out, spool.fd(), &at, n);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && ranges && copy_not_taken(errno)) {
      ranges = false;
      continue;
    }
    if (sent <= 0) {
      error = sent == 0 ? EIO : errno;
      break;
    }
  }
  copied = static_cast<std::uint64_t>(at) - kSpoolDataOffset;
  return error;
}

int write_content(std::FILE* stream, const PcmFormat& format, const SpoolFile& spool,
                  std::uint32_t data_bytes) {
  const auto header = wav_header(format, data_bytes);
  if (const int e = write_all(stream, header.data(), header.size()); e != 0) return e;
  // The bulk of a long recording goes from the spool to the file inside the kernel; the stream is
  // flushed first so that the header stands before it, and set to the file's end after it.
  errno = 0;
  if (std::fflush(stream) != 0) return write_error();
  std::uint64_t sent = 0;
  if (const int e = send_spool(::fileno(stream), spool, data_bytes, sent);
      e != 0 && e != EINVAL && e != ENOSYS) {
    return e;
  }
  if (sent > 0 && std::fseek(stream, 0, SEEK_END) != 0 && errno != ESPIPE) return write_error();
  std::vector<std::uint8_t> chunk;
  try {
    chunk.resize(std::min<std::size_t>(data_bytes - sent, kCopyChunk));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  for (std::uint64_t at = sent; at < data_bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), data_bytes - at));
    if (const int e = spool.read_at(at, chunk.data(), n); e != 0) return e;
    if (const int e = write_all(stream, chunk.data(), n); e != 0) return e;
    at += n;
  }
  // An odd-sized chunk is followed by a zero pad byte (8-bit mono, or odd channel counts).
  if ((data_bytes & 1) != 0) {
    const std::uint8_t pad = 0;
    return write_all(stream, &pad, 1);
  }
  return 0;
}

// True when `spool` can be given a name beside the file open as `out`: the same file system.
bool beside(const SpoolFile& spool, std::FILE* out) {
  struct stat a, b;
  return spool.publishable() && ::fstat(spool.fd(), &a) == 0 && ::fstat(::fileno(out), &b) == 0 &&
         a.st_dev == b.st_dev;
}

}  // namespace

int save_wav(const char* path, const PcmFormat& format, SpoolFile& spool, std::uint32_t data_bytes,
             bool may_publish) noexcept {
  OutputFile out;
  if (const Error opened = out.open(path); !opened.ok()) return opened.code;
  if (may_publish && !out.in_place() && beside(spool, out.stream())) {
    // The spool, its header written into the room kept for it, synced, takes the temporary file's
    // place: a long take is saved for the cost of that sync alone. Where that fails, the copy.
    const auto header = wav_header(format, data_bytes);
    if (spool.finish_as_wav(header.data(), data_bytes) == 0 && out.commit_file(spool.fd()).ok()) {
      spool.mark_published();
      return 0;
    }
  }
  if (const int e = write_content(out.stream(), format, spool, data_bytes); e != 0) {
    out.abandon();
    return e;
  }
  return out.commit().code;
}

}  // namespace audiocmd::platform
