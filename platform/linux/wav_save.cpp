// SPDX-License-Identifier: MIT
#include "wav_save.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "wav_header.h"

namespace audiocmd::platform {
namespace {

constexpr std::size_t kCopyChunk = 1u << 20;

Error write_error() {
  return fail(errno != 0 ? errno : EIO, "writing the WAV file failed");
}

Error write_all(std::FILE* stream, const std::uint8_t* data, std::size_t size) {
  errno = 0;
  return std::fwrite(data, 1, size, stream) == size ? success() : write_error();
}

// A kernel copy that this pair of files does not take: the next way is tried for the rest.
bool copy_not_taken(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF;
}

// Copies the spool's audio from byte `from` to byte `to` to `out` at its position, inside the kernel,
// without passing it through this process: copy_file_range (a shared extent where the file system
// has them, a copy in the page cache otherwise), else sendfile. Adds the bytes moved to `copied`;
// fails with EINVAL or ENOSYS for a destination that takes neither (the caller copies the rest).
Error send_range(int out, const SpoolFile& spool, std::uint64_t from, std::uint64_t to,
                 std::uint64_t& copied) {
  const std::uint64_t offset = spool.data_offset();
  off_t at = static_cast<off_t>(offset + from);
  const std::uint64_t end = offset + to;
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
  copied += static_cast<std::uint64_t>(at) - offset - from;
  if (error != 0) return fail(error, "copying the spool to the WAV file failed");
  return success();
}

// Copies the first `size` bytes of the spool's audio to `out` at its position (see send_range). A
// hole in the spool (nothing was written there) stays a hole in a regular file, which takes seeks
// over it; elsewhere its zeros are copied. Sets `copied` to the bytes moved.
Error send_spool(int out, const SpoolFile& spool, std::uint64_t size, std::uint64_t& copied) {
  copied = 0;
  const std::uint64_t offset = spool.data_offset();
  struct stat st {};
  const bool sparse = ::fstat(out, &st) == 0 && S_ISREG(st.st_mode);
  while (copied < size) {
    std::uint64_t data = copied;
    if (sparse) {
      const off_t found = ::lseek(spool.fd(), static_cast<off_t>(offset + copied), SEEK_DATA);
      data = found < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(found) - offset, size);
      if (data > copied) {
        if (::lseek(out, static_cast<off_t>(data - copied), SEEK_CUR) < 0) return write_error();
        copied = data;
        if (data == size) break;
      }
    }
    std::uint64_t end = size;
    if (sparse) {
      const off_t hole = ::lseek(spool.fd(), static_cast<off_t>(offset + data), SEEK_HOLE);
      if (hole >= 0) end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole) - offset, size);
    }
    if (const Error e = send_range(out, spool, data, end, copied); !e.ok()) return e;
  }
  return success();
}

Error write_content(std::FILE* stream, const PcmFormat& format, const SpoolFile& spool,
                    std::uint64_t data_bytes) {
  const WavHeader header = wav_header(format, data_bytes);
  if (const Error e = write_all(stream, header.bytes.data(), header.size); !e.ok()) return e;
  // The bulk of a long recording goes from the spool to the file inside the kernel; the stream is
  // flushed first so that the header stands before it, and set to the file's end after it.
  errno = 0;
  if (std::fflush(stream) != 0) return write_error();
  std::uint64_t sent = 0;
  const int out = ::fileno(stream);
  if (const Error e = send_spool(out, spool, data_bytes, sent);
      !e.ok() && e.code != EINVAL && e.code != ENOSYS)
    return e;
  if (sent > 0) {
    // A hole at the end was sought over, not written: the file takes its length.
    struct stat st {};
    const off_t at = ::lseek(out, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(out, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < at &&
        ::ftruncate(out, at) != 0)
      return write_error();
    if (std::fseek(stream, 0, SEEK_END) != 0 && errno != ESPIPE) return write_error();
  }
  std::vector<std::uint8_t> chunk;
  try {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(data_bytes - sent, kCopyChunk)));
  } catch (const std::bad_alloc&) {
    return fail(ENOMEM, "no memory to copy the spool");
  }
  for (std::uint64_t at = sent; at < data_bytes;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), data_bytes - at));
    if (const Error e = spool.read_at(at, chunk.data(), n); !e.ok()) return e;
    if (const Error e = write_all(stream, chunk.data(), n); !e.ok()) return e;
    at += n;
  }
  // An odd-sized chunk is followed by a zero pad byte (8-bit mono, or odd channel counts).
  if ((data_bytes & 1) != 0) {
    const std::uint8_t pad = 0;
    return write_all(stream, &pad, 1);
  }
  return success();
}

// True when `spool` can be given a name beside the file open as `out`: the same file system.
bool beside(const SpoolFile& spool, std::FILE* out) {
  struct stat a, b;
  return spool.publishable() && ::fstat(spool.fd(), &a) == 0 && ::fstat(::fileno(out), &b) == 0 &&
         a.st_dev == b.st_dev;
}

}  // namespace

std::uint64_t fitting_data_bytes(const OutputFile& out, const PcmFormat& format, std::uint64_t data_bytes) {
  rlimit limit{};
  if (out.in_place() || ::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return data_bytes;
  const std::uint64_t frame = format.block_align == 0 ? 1 : format.block_align;
  const auto file_size = [&](std::uint64_t d) { return wav_header(format, d).size + d + (d & 1); };
  std::uint64_t fit = data_bytes;
  if (file_size(fit) <= limit.rlim_cur) return fit;
  fit = limit.rlim_cur > kWavHeaderSize ? (limit.rlim_cur - kWavHeaderSize) / frame * frame : 0;
  fit = std::min(fit, data_bytes);
  while (fit > 0 && file_size(fit) > limit.rlim_cur) fit -= std::min(fit, frame);  // the pad byte, RF64
  return fit;
}

Error write_wav(OutputFile& out, const PcmFormat& format, SpoolFile& spool, std::uint64_t data_bytes,
                bool may_publish) noexcept {
  if (may_publish && !out.in_place() && beside(spool, out.stream())) {
    // The spool, its header written into the room kept for it, synced, takes the temporary file's
    // place: a long take is saved for the cost of that sync alone. Where that fails, the copy.
    if (spool.finish_as_wav(format, data_bytes).ok() && out.commit_file(spool.fd()).ok()) {
      spool.mark_published();
      return success();
    }
  }
  if (const Error e = write_content(out.stream(), format, spool, data_bytes); !e.ok()) {
    out.abandon();
    return e;
  }
  const Error committed = out.commit();
  if (!committed.ok() && committed.reason == nullptr)
    return fail(committed.code, "writing the WAV file failed");
  return committed;
}

}  // namespace audiocmd::platform
