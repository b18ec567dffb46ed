// SPDX-License-Identifier: MIT
#include "converter/wav_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "converter/g711.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace audiocmd::converter {
namespace {

// Sample data is little-endian in the file and handed out as stored: 16-bit, 32-bit and float
// samples go straight from the stream into the caller's buffer.
static_assert(std::endian::native == std::endian::little, "the WAV reader assumes a little-endian machine");

constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatMsAdpcm = 2;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatALaw = 6;
constexpr std::uint16_t kFormatMuLaw = 7;
constexpr std::uint16_t kFormatImaAdpcm = 0x11;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kExtensibleSize = 40;  // WAVEFORMATEXTENSIBLE
// The longest format chunk we read: MS ADPCM with every predictor a block can name.
constexpr std::size_t kFmtMax = 22 + 4 * ms::kMaxPredictors;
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

// Predictors for MS ADPCM: the format chunk's own table, or the standard seven where it has none
// (an extensible or a bare 16-byte format chunk).
Error read_predictors(const std::uint8_t* fmt, std::size_t n, bool extensible, ms::Coefficients* out,
                      std::size_t& count) {
  if (extensible || n < 22 || u16(fmt + 16) < 4) {
    std::copy(std::begin(ms::kStandardPredictors), std::end(ms::kStandardPredictors), out);
    count = std::size(ms::kStandardPredictors);
    return success();
  }
  const std::size_t declared = u16(fmt + 20);
  count = std::min(declared, ms::kMaxPredictors);             // blocks cannot name the ones past 255
  if (count == 0 || n < 22 + 4 * count) return fail(EINVAL);  // MS ADPCM predictor table missing or cut short
  for (std::size_t i = 0; i < count; ++i) {
    out[i].newest = static_cast<std::int16_t>(u16(fmt + 22 + 4 * i));
    out[i].older = static_cast<std::int16_t>(u16(fmt + 24 + 4 * i));
  }
  return success();
}

// The frames per block of an ADPCM format: what the block holds, or fewer where the format chunk
// says so (its samples-per-block field; 0 or absent means all).
Error block_frames(std::uint32_t capacity, std::uint16_t declared, WavFormat& out) {
  if (capacity == 0) return fail(EINVAL);        // ADPCM block too small for its headers
  if (declared > capacity) return fail(EINVAL);  // ADPCM block cannot hold its declared samples
  out.block_frames = declared != 0 ? declared : capacity;
  out.container_bytes = 0;
  return success();
}

// Checks a format chunk (n >= 16 bytes of it) and works out how its samples are handed out.
// PCM and G.711 frames are channels x sample size; a block alignment that disagrees is ignored,
// as other readers do. ADPCM frames come in blocks of the block alignment.
Error parse_format(const std::uint8_t* fmt, std::size_t n, WavFormat& out, ms::Coefficients* predictors,
                   std::size_t& predictor_count) {
  std::uint16_t tag = u16(fmt);
  const std::uint16_t channels = u16(fmt + 2);
  const std::uint32_t rate = u32(fmt + 4);
  const std::uint16_t block_align = u16(fmt + 12);
  const std::uint16_t bits = u16(fmt + 14);
  // The field after cbSize: valid bits for PCM in an extensible chunk, samples per block for ADPCM.
  const std::uint16_t samples_field = n >= 20 && u16(fmt + 16) >= 2 ? u16(fmt + 18) : 0;
  std::uint16_t valid_bits = bits;
  bool extensible = false;

  if (tag == kFormatExtensible) {
    // cbSize 22: valid bits, channel mask, sub-format GUID {0000XXXX-0000-0010-8000-00AA00389B71}.
    static constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (n < kExtensibleSize || u16(fmt + 16) < 22) return fail(EINVAL);  // extensible format chunk too short
    if (std::memcmp(fmt + 26, kGuidTail, sizeof kGuidTail) != 0)
      return fail(ENOTSUP);  // unsupported WAV sub-format
    valid_bits = samples_field != 0 ? samples_field : bits;
    tag = u16(fmt + 24);
    extensible = true;
  }

  if (channels == 0) return fail(EINVAL);     // WAV file declares no channels
  if (block_align == 0) return fail(EINVAL);  // WAV file declares zero block alignment
  if (rate == 0) return fail(EINVAL);         // WAV file declares a sample rate of zero
  if (channels > 2) return fail(ENOTSUP);     // more than two channels
  out.channels = channels;
  out.rate = rate;
  out.type = SampleType::int16;
  out.block_frames = 0;

  switch (tag) {
    case kFormatPcm:
    case kFormatFloat: {
      if (bits == 0 || valid_bits > bits) return fail(EINVAL);  // inconsistent sample size
      // Samples narrower than their container are left-justified, so the container's width is read.
      const std::uint16_t container = static_cast<std::uint16_t>((bits + 7) / 8);
      if (tag == kFormatPcm) {
        out.encoding = Encoding::pcm;
        if (container > 4) return fail(ENOTSUP);  // unsupported PCM sample size
        out.type = container == 2 ? SampleType::int16 : SampleType::int32;
      } else {
        out.encoding = Encoding::ieee_float;
        if (bits == 32) {
          out.type = SampleType::float32;
        } else if (bits == 64) {
          out.type = SampleType::float64;
        } else {
          return fail(ENOTSUP);  // unsupported float sample size
        }
      }
      out.container_bytes = container;
      out.block_align = static_cast<std::uint16_t>(container * channels);
      return success();
    }
    case kFormatALaw:
    case kFormatMuLaw:
      if (bits != 8) return fail(EINVAL);  // G.711 samples are 8 bits
      out.encoding = tag == kFormatALaw ? Encoding::a_law : Encoding::mu_law;
      out.container_bytes = 1;
      out.block_align = channels;
      return success();
    case kFormatImaAdpcm:
      if (bits != 4) return fail(ENOTSUP);  // IMA ADPCM of other than 4 bits per sample
      out.encoding = Encoding::ima_adpcm;
      out.block_align = block_align;
      return block_frames(ima::block_capacity(block_align, channels), samples_field, out);
    case kFormatMsAdpcm:
      if (bits != 4) return fail(ENOTSUP);  // MS ADPCM of other than 4 bits per sample
      out.encoding = Encoding::ms_adpcm;
      out.block_align = block_align;
      if (Error e = read_predictors(fmt, n, extensible, predictors, predictor_count)) return e;
      return block_frames(ms::block_capacity(block_align, channels), samples_field, out);
    default:
      // MP3, GSM and every other codec: compressed data we do not decode. Such formats usually
      // declare 0 bits per sample, which is not a malformed header for them.
      return fail(ENOTSUP);  // unsupported WAV encoding
  }
}

// Full scale is +-1; NaN becomes silence. The encoder converts samples to integers internally,
// where values far beyond full scale would overflow. No branches: with SSE2 four floats (two
// doubles) at a time, max then min (which turn NaN into -1) and a mask that makes NaN 0.
template <typename T>
T clip_float(T v) {
  v = v == v ? v : T(0);
  v = T(-1) > v ? T(-1) : v;
  return T(1) < v ? T(1) : v;
}

#if defined(__SSE2__)
std::size_t clip_vectors(float* __restrict samples, std::size_t count) {
  const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(samples + i);
    const __m128 clipped = _mm_min_ps(_mm_max_ps(v, low), high);
    _mm_storeu_ps(samples + i, _mm_and_ps(clipped, _mm_cmpord_ps(v, v)));
  }
  return i;
}

std::size_t clip_vectors(double* __restrict samples, std::size_t count) {
  const __m128d low = _mm_set1_pd(-1.0), high = _mm_set1_pd(1.0);
  std::size_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m128d v = _mm_loadu_pd(samples + i);
    const __m128d clipped = _mm_min_pd(_mm_max_pd(v, low), high);
    _mm_storeu_pd(samples + i, _mm_and_pd(clipped, _mm_cmpord_pd(v, v)));
  }
  return i;
}
#else
template <typename T>
std::size_t clip_vectors(T*, std::size_t) {
  return 0;
}
#endif

template <typename T>
void clip_floats(T* __restrict samples, std::size_t count) {
  for (std::size_t i = clip_vectors(samples, count); i < count; ++i) samples[i] = clip_float(samples[i]);
}

std::int32_t widen_24_one(const std::uint8_t* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 8 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 24);
}

// Packed 24-bit samples to the full 32-bit range (the low byte 0). With SSE2 four at a time: the
// six bytes of samples 0 and 1 and those of 2 and 3 go into the two halves of a register, where a
// 32-bit shift by 8 makes samples 0 and 2 and a 64-bit shift by 16 samples 1 and 3; masks pick
// each lane from the right one. The last few samples go one by one.
void widen_24(const std::uint8_t* __restrict in, std::int32_t* __restrict out, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i even = _mm_set_epi32(0, -256, 0, -256), odd = _mm_set_epi32(-256, 0, -256, 0);
  // A group's second load takes 8 bytes for its last 6: the data must go on 2 bytes past it.
  const std::size_t groups = count > 0 ? (3 * count - 2) / 12 : 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* p = in + 12 * g;
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 6)));
    const __m128i v =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi32(x, 8), even), _mm_and_si128(_mm_slli_epi64(x, 16), odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * g), v);
  }
  i = 4 * groups;
#endif
  for (; i < count; ++i) out[i] = widen_24_one(in + 3 * i);
}

}  // namespace

Error WavReader::open(std::FILE* file) {
  file_ = file;
  format_ = WavFormat{};
  remaining_ = 0;
  frames_left_ = kToEnd;
  block_frames_left_ = block_bytes_left_ = 0;
  pending_at_ = pending_end_ = 0;
  info_ = WavInfo{};
  Cursor in(file, raw_, sizeof raw_);
  bool eof = false;

  std::uint8_t head[12];
  if (Error e = in.read(head, sizeof head, eof)) return e;
  const bool rf64 = !eof && (is_id(head, "RF64") || is_id(head, "BW64"));
  if (eof || !(is_id(head, "RIFF") || rf64) || !is_id(head + 8, "WAVE"))
    return fail(EINVAL);  // not a WAV file

  bool have_fmt = false;
  bool have_ds64 = false;
  bool have_fact = false;
  std::uint64_t ds64_data_size = 0;
  std::uint64_t ds64_frames = 0;
  std::uint32_t fact_frames = 0;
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
      // Compressed data ends at the fact chunk's frame count (the last block is usually padded).
      // 0 is what a writer that could not go back leaves: no limit then.
      if (have_fact && format_.encoding != Encoding::pcm && format_.encoding != Encoding::ieee_float) {
        const std::uint64_t count = rf64 && fact_frames == 0xFFFFFFFF ? ds64_frames : fact_frames;
        if (count != 0) frames_left_ = count;
      }
      if (remaining_ != kToEnd) return read_trailing_info(file, remaining_, raw_, sizeof raw_, info_);
      return success();
    }

    // The format, RF64 size and fact chunks are read (as much of them as the file holds); the
    // rest of those and every other chunk is skipped.
    const bool is_fmt = is_id(chunk, "fmt ") && !have_fmt;
    const bool is_ds64 = is_id(chunk, "ds64") && rf64 && !have_ds64;
    const bool is_fact = is_id(chunk, "fact") && !have_fact;
    std::size_t got = 0;
    if (is_fmt || is_ds64 || is_fact) {
      std::uint8_t body[kFmtMax];
      const std::size_t limit = is_fmt ? kFmtMax : is_ds64 ? 28 : 4;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({size, limit, in.left()}));
      if (Error e = in.read_some(body, want, got)) return e;
      if (is_fmt) {
        if (got < 16) return fail(EINVAL);  // WAV format chunk too short
        if (Error e = parse_format(body, got, format_, predictors_, predictor_count_)) return e;
        have_fmt = true;
      } else if (is_ds64) {
        if (got < kDs64Min) return fail(EINVAL);  // RF64 size chunk too short
        ds64_data_size = u64(body + 8);
        if (got >= 24) ds64_frames = u64(body + 16);
        have_ds64 = true;
      } else if (got == 4) {  // a shorter fact chunk says nothing
        fact_frames = u32(body);
        have_fact = true;
      }
    }
    if (is_id(chunk, "LIST")) {
      // Text tags (LIST/INFO), from as much of the chunk as the buffer holds; the rest is skipped.
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>({size, sizeof raw_, in.left()}));
      if (Error e = in.read_some(raw_, want, got)) return e;
      parse_info_list(raw_, got, info_);
    }
    if (Error e = in.skip(padded - got, eof)) return e;
    // A chunk that claims more than the file holds ends the walk; there is no data after it.
    if (eof) return fail(EINVAL);  // no data chunk, or no format chunk before it
  }
}

std::uint64_t WavReader::declared_frames() const {
  if (frames_left_ != kToEnd) return frames_left_;
  if (remaining_ == kToEnd || format_.block_frames != 0 || format_.block_align == 0) return 0;
  return remaining_ / format_.block_align;
}

Error WavReader::read_raw(void* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (file_ == nullptr) return fail(EBADF);  // WAV reader not open
  std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>({max_frames, kMaxFrames, frames_left_}));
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
  if (frames_left_ != kToEnd) frames_left_ -= got;
  frames = got;
  return success();
}

Error WavReader::read_data(std::size_t n, std::size_t& got) {
  got = 0;
  if (remaining_ != kToEnd) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  if (n == 0) return success();
  errno = 0;
  got = std::fread(raw_, 1, n, file_);
  if (got < n && std::ferror(file_)) return read_error();
  if (got < n) {
    remaining_ = 0;  // end of file
  } else if (remaining_ != kToEnd) {
    remaining_ -= got;
  }
  return success();
}

Error WavReader::next_unit() {
  pending_at_ = pending_end_ = 0;
  const int channels = format_.channels;
  const std::size_t n = static_cast<std::size_t>(channels);
  const bool ima = format_.encoding == Encoding::ima_adpcm;
  std::size_t got = 0;

  if (block_frames_left_ == 0) {
    // Whatever the last block holds past its frames (padding to whole groups, or frames the
    // format chunk does not count) is skipped.
    while (block_bytes_left_ > 0) {
      if (Error e = read_data(std::min<std::size_t>(block_bytes_left_, sizeof raw_), got)) return e;
      if (got == 0) return success();
      block_bytes_left_ -= static_cast<std::uint32_t>(got);
    }
    const std::size_t header = (ima ? ima::kHeaderBytes : ms::kHeaderBytes) * n;
    if (Error e = read_data(header, got)) return e;
    if (got < header) return success();  // the data ends inside a block header
    const bool valid = ima ? ima::start_block(raw_, channels, ima_, pending_)
                           : ms::start_block(raw_, channels, predictors_, predictor_count_, ms_, pending_);
    if (!valid) return fail(EINVAL);  // malformed ADPCM block: predictor or step index out of range
    block_bytes_left_ = format_.block_align - static_cast<std::uint32_t>(header);
    block_frames_left_ = format_.block_frames;
    pending_end_ = std::min<std::size_t>(ima ? 1 : ms::kHeaderFrames, block_frames_left_);
  } else if (ima) {
    const std::size_t group = ima::kGroupBytes * n;
    if (block_bytes_left_ < group) return success();  // cannot happen: block_frames fits the block
    if (Error e = read_data(group, got)) return e;
    if (got < group) return success();  // the data ends inside a group
    ima::decode_group(raw_, channels, ima_, pending_);
    block_bytes_left_ -= static_cast<std::uint32_t>(group);
    pending_end_ = std::min<std::size_t>(ima::kGroupFrames, block_frames_left_);
  } else {
    // 8 bytes of nibbles: 8 stereo or 16 mono frames, fewer at the end of the block.
    const std::size_t frames = std::min<std::size_t>(kPendingSamples / n, block_frames_left_);
    const std::size_t bytes = std::min<std::size_t>((frames * n + 1) / 2, block_bytes_left_);
    if (Error e = read_data(bytes, got)) return e;
    ms::decode(raw_, got, channels, ms_, pending_);
    block_bytes_left_ -= static_cast<std::uint32_t>(got);
    pending_end_ = std::min(frames, got * 2 / n);
  }
  block_frames_left_ -= static_cast<std::uint32_t>(pending_end_);
  return success();
}

Error WavReader::read_blocks(std::int16_t* out, std::size_t max_frames, std::size_t& frames) {
  const std::size_t n = static_cast<std::size_t>(format_.channels);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>({max_frames, kMaxFrames, frames_left_}));
  while (frames < want) {
    if (pending_at_ == pending_end_) {
      if (Error e = next_unit()) return e;
      if (pending_end_ == 0) {
        frames_left_ = 0;  // end of the data
        break;
      }
    }
    const std::size_t k = std::min(want - frames, pending_end_ - pending_at_);
    std::copy_n(pending_ + pending_at_ * n, k * n, out + frames * n);
    pending_at_ += k;
    frames += k;
  }
  if (frames_left_ != kToEnd) frames_left_ -= frames;
  return success();
}

Error WavReader::read(std::int16_t* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != SampleType::int16) return fail(EINVAL);  // wrong sample type for this WAV file
  if (file_ == nullptr) return fail(EBADF);                    // WAV reader not open
  switch (format_.encoding) {
    case Encoding::a_law:
    case Encoding::mu_law: {
      if (Error e = read_raw(raw_, max_frames, frames)) return e;
      g711::decode(format_.encoding == Encoding::a_law ? g711::Law::a_law : g711::Law::mu_law, raw_,
                   frames * static_cast<std::size_t>(format_.channels), out);
      return success();
    }
    case Encoding::ima_adpcm:
    case Encoding::ms_adpcm:
      return read_blocks(out, max_frames, frames);
    default:
      return read_raw(out, max_frames, frames);
  }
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
    widen_24(raw_, out, count);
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
