#include "converter/wav_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace audiocmd::converter {
namespace {

// Sample data is little-endian in the file and handed out as stored: 16-bit, 32-bit and float
// samples go straight from the stream into the caller's buffer.
static_assert(std::endian::native == std::endian::little, "the WAV reader assumes a little-endian machine");

constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kFmtMax = 40;   // the longest format chunk we read: WAVEFORMATEXTENSIBLE
constexpr std::size_t kDs64Min = 16;  // RIFF size and data size; the sample count and table follow

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const std::uint8_t* p) {
  return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}
std::uint64_t u64(const std::uint8_t* p) {
  return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}
bool is_id(const std::uint8_t* p, const char* id) {
  return std::memcmp(p, id, 4) == 0;
}

Error read_error() {
  return fail(errno != 0 ? errno : EIO);  // cannot read the WAV file
}

// Byte-level access to the stream during the header walk: tracks the position, knows the file's
// length when the stream can seek, and skips by seeking or, on a pipe, by reading.
class Cursor {
 public:
  // Offsets are off_t through fseeko/ftello, 64 bits wide on every target we build (the build
  // sets _FILE_OFFSET_BITS=64), so files beyond 2 GiB are measured and skipped in too.
  explicit Cursor(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size)
      : file_(file), scratch_(scratch), scratch_size_(scratch_size) {
    static_assert(sizeof(off_t) == 8, "64-bit file offsets needed");
    const off_t start = ::ftello(file);
    if (start >= 0 && ::fseeko(file, 0, SEEK_END) == 0) {
      const off_t end = ::ftello(file);
      if (end >= start && ::fseeko(file, start, SEEK_SET) == 0) {
        size_ = static_cast<std::uint64_t>(end - start);
        seekable_ = true;
      } else {
        ::fseeko(file, start, SEEK_SET);  // read it as a stream from where it was
      }
    }
    std::clearerr(file);
  }

  std::uint64_t left() const { return seekable_ ? size_ - pos_ : kToEnd; }

  // Reads up to n bytes, fewer only at the end of the stream; `got` is the count read.
  Error read_some(std::uint8_t* out, std::size_t n, std::size_t& got) {
    errno = 0;
    got = std::fread(out, 1, n, file_);
    pos_ += got;
    if (got < n && std::ferror(file_)) return read_error();
    return success();
  }

  // Reads exactly n bytes; `eof` is set (and success returned) when the stream ends first.
  Error read(std::uint8_t* out, std::size_t n, bool& eof) {
    std::size_t got = 0;
    const Error e = read_some(out, n, got);
    eof = got < n;
    return e;
  }

  // Skips n bytes; `eof` is set when the stream holds fewer.
  Error skip(std::uint64_t n, bool& eof) {
    eof = false;
    if (seekable_) {
      if (n > left()) {
        eof = true;
        return success();
      }
      while (n > 0) {
        const std::uint64_t step = std::min<std::uint64_t>(n, 1u << 30);
        errno = 0;
        if (::fseeko(file_, static_cast<off_t>(step), SEEK_CUR) != 0) return read_error();
        pos_ += step;
        n -= step;
      }
      return success();
    }
    while (n > 0 && !eof) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_size_));
      if (Error e = read(scratch_, step, eof)) return e;
      n -= step;
    }
    return success();
  }

 private:
  std::FILE* file_;
  std::uint8_t* scratch_;
  std::size_t scratch_size_;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
  bool seekable_ = false;
};

// Checks a format chunk (n >= 16 bytes of it) and works out how its samples are handed out.
Error parse_format(const std::uint8_t* fmt, std::size_t n, WavFormat& out) {
  std::uint16_t tag = u16(fmt);
  const std::uint16_t channels = u16(fmt + 2);
  const std::uint32_t rate = u32(fmt + 4);
  const std::uint16_t block_align = u16(fmt + 12);
  const std::uint16_t bits = u16(fmt + 14);
  std::uint16_t valid_bits = bits;

  if (tag == kFormatExtensible) {
    // cbSize 22: valid bits, channel mask, sub-format GUID {0000XXXX-0000-0010-8000-00AA00389B71}.
    static constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (n < kFmtMax || u16(fmt + 16) < 22) return fail(EINVAL);  // extensible format chunk too short
    if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0)
      return fail(ENOTSUP);  // unsupported WAV sub-format
    valid_bits = u16(fmt + 18) != 0 ? u16(fmt + 18) : bits;
    tag = u16(fmt + 24);
  }

  if (channels == 0) return fail(EINVAL);                // WAV file declares no channels
  if (block_align == 0) return fail(EINVAL);             // WAV file declares zero block alignment
  if (rate == 0) return fail(EINVAL);                    // WAV file declares a sample rate of zero
  if (channels > 2) return fail(ENOTSUP);                // more than two channels
  if (block_align % channels != 0) return fail(EINVAL);  // block alignment does not fit the channel count
  const std::uint16_t container = static_cast<std::uint16_t>(block_align / channels);
  if (bits == 0 || valid_bits > bits || bits > container * 8)
    return fail(EINVAL);  // inconsistent sample size

  if (tag == kFormatPcm) {
    // Samples narrower than their container are left-justified, so the container's width is read.
    switch (container) {
      case 1:
      case 3:
      case 4:
        out.type = SampleType::int32;
        break;
      case 2:
        out.type = SampleType::int16;
        break;
      default:
        return fail(ENOTSUP);  // unsupported PCM sample size
    }
  } else if (tag == kFormatFloat) {
    if (container == 4 && bits == 32) {
      out.type = SampleType::float32;
    } else if (container == 8 && bits == 64) {
      out.type = SampleType::float64;
    } else {
      return fail(ENOTSUP);  // unsupported float sample size
    }
  } else {
    return fail(ENOTSUP);  // unsupported WAV encoding
  }
  out.channels = channels;
  out.rate = rate;
  out.block_align = block_align;
  out.container_bytes = container;
  return success();
}

template <typename T>
void clip_floats(T* samples, std::size_t count) {
  // Full scale is +-1; NaN becomes silence. The encoder converts samples to integers internally,
  // where values far beyond full scale would overflow.
  for (std::size_t i = 0; i < count; ++i) {
    const T v = samples[i];
    samples[i] = std::isnan(v) ? T(0) : std::clamp(v, T(-1), T(1));
  }
}

}  // namespace

Error WavReader::open(std::FILE* file) {
  file_ = file;
  format_ = WavFormat{};
  remaining_ = 0;
  Cursor in(file, raw_, sizeof raw_);
  bool eof = false;

  std::uint8_t head[12];
  if (Error e = in.read(head, sizeof head, eof)) return e;
  const bool rf64 = !eof && (is_id(head, "RF64") || is_id(head, "BW64"));
  if (eof || !(is_id(head, "RIFF") || rf64) || !is_id(head + 8, "WAVE"))
    return fail(EINVAL);  // not a WAV file

  bool have_fmt = false;
  bool have_ds64 = false;
  std::uint64_t ds64_data_size = 0;
  for (;;) {
    std::uint8_t chunk[8];
    if (Error e = in.read(chunk, sizeof chunk, eof)) return e;
    if (eof) return fail(EINVAL);  // no data chunk, or no format chunk before it
    const std::uint32_t size = u32(chunk + 4);
    const std::uint64_t padded = static_cast<std::uint64_t>(size) + (size & 1);

    if (is_id(chunk, "data")) {
      if (!have_fmt) return fail(EINVAL);  // WAV data comes before its format
      std::uint64_t declared = size;
      bool to_end = size == 0 || size == 0xFFFFFFFF;
      if (rf64 && size == 0xFFFFFFFF && have_ds64) {
        declared = ds64_data_size;
        to_end = declared == 0;
      }
      // Streamed or unfinished writers leave 0, 0xFFFFFFFF or a size past the end: read to the end.
      remaining_ = to_end || declared > in.left() ? kToEnd : declared;
      return success();
    }

    // The format and RF64 size chunks are read (as much of them as the file holds); the rest of
    // those and every other chunk is skipped.
    const bool is_fmt = is_id(chunk, "fmt ") && !have_fmt;
    const bool is_ds64 = is_id(chunk, "ds64") && rf64 && !have_ds64;
    std::size_t got = 0;
    if (is_fmt || is_ds64) {
      std::uint8_t body[kFmtMax];
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>({size, is_fmt ? kFmtMax : 28, in.left()}));
      if (Error e = in.read_some(body, want, got)) return e;
      if (is_fmt) {
        if (got < 16) return fail(EINVAL);  // WAV format chunk too short
        if (Error e = parse_format(body, got, format_)) return e;
        have_fmt = true;
      } else {
        if (got < kDs64Min) return fail(EINVAL);  // RF64 size chunk too short
        ds64_data_size = u64(body + 8);
        have_ds64 = true;
      }
    }
    if (Error e = in.skip(padded - got, eof)) return e;
    // A chunk that claims more than the file holds ends the walk; there is no data after it.
    if (eof) return fail(EINVAL);  // no data chunk, or no format chunk before it
  }
}

Error WavReader::read_raw(void* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (file_ == nullptr) return fail(EBADF);  // WAV reader not open
  std::size_t want = std::min(max_frames, kMaxFrames);
  if (remaining_ != kToEnd)
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, remaining_ / format_.block_align));
  if (want == 0) return success();
  errno = 0;
  const std::size_t got = std::fread(out, format_.block_align, want, file_);
  if (got < want && std::ferror(file_)) return read_error();
  if (got < want) {
    remaining_ = 0;  // end of file; a trailing partial frame was read and is dropped
  } else if (remaining_ != kToEnd) {
    remaining_ -= got * format_.block_align;
  }
  frames = got;
  return success();
}

Error WavReader::read(std::int16_t* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != SampleType::int16) return fail(EINVAL);  // wrong sample type for this WAV file
  return read_raw(out, max_frames, frames);
}

Error WavReader::read(std::int32_t* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != SampleType::int32) return fail(EINVAL);  // wrong sample type for this WAV file
  if (format_.container_bytes == 4) return read_raw(out, max_frames, frames);

  if (Error e = read_raw(raw_, max_frames, frames)) return e;
  const std::size_t count = frames * static_cast<std::size_t>(format_.channels);
  if (format_.container_bytes == 1) {
    // 8-bit WAV samples are unsigned with 128 as zero.
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<std::int32_t>(std::uint32_t{raw_[i] ^ 0x80u} << 24);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = raw_ + 3 * i;
      out[i] = static_cast<std::int32_t>(std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 |
                                         std::uint32_t{p[2]} << 24);
    }
  }
  return success();
}

template <typename T>
Error WavReader::read_float(SampleType type, T* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != type) return fail(EINVAL);  // wrong sample type for this WAV file
  if (Error e = read_raw(out, max_frames, frames)) return e;
  clip_floats(out, frames * static_cast<std::size_t>(format_.channels));
  return success();
}

Error WavReader::read(float* out, std::size_t max_frames, std::size_t& frames) {
  return read_float(SampleType::float32, out, max_frames, frames);
}

Error WavReader::read(double* out, std::size_t max_frames, std::size_t& frames) {
  return read_float(SampleType::float64, out, max_frames, frames);
}

}  // namespace audiocmd::converter
