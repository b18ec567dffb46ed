// SPDX-License-Identifier: MIT
#include "converter/wav_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "converter/g711.h"

namespace audiocmd::converter {
namespace {

// Delivers the data chunk of a WAV stream as whole frames in the sample type its format names.
// open() parses the header and prepares the ADPCM decoder or the mixdown where the format needs
// one; the read() overloads then draw bytes through data_, either straight into the caller's
// buffer or by way of raw_, and convert them. read_raw() and read_blocks() lower frames_left_
// through count(), so the fact chunk's limit holds across calls. kToEnd stands both for "no frame
// limit" and for a data size that is not known.
constexpr std::uint64_t kToEnd = riff::kUnknown;

// Samples in the machine's byte order go straight from the stream into the caller's buffer; the
// others are turned round there.
bool swapped(const WavFormat& format) {
  // Both sides ask "is it big-endian?": a big-endian file on a little-endian machine gives true !=
  // false and is swapped, while equal orders are left alone.
  return format.big_endian != (std::endian::native == std::endian::big);
}

}  // namespace

Error WavReader::open(std::FILE* file) {
  file_ = file;
  // These go back to their defaults before the first step that can fail, so a failed open() leaves
  // no tags or frame limit of an earlier file behind.
  format_ = WavFormat{};
  frames_left_ = kToEnd;
  info_ = WavInfo{};
  data_ = riff::DataReader{};

  riff::WaveHeader header;
  if (Error e = riff::read_header(file, raw_, sizeof raw_, header)) return e;

  if (Error e = parse_format(header.format, header.order.big_endian, format_, predictors_, predictor_count_))
    return e;
  info_ = header.info;
  data_.start(file, header.data_bytes);
  // Compressed data ends at the fact chunk's frame count (the last block is usually padded). 0 is
  // what a writer that could not go back leaves: no limit then.
  if (header.have_fact && header.fact_frames != 0 && format_.encoding != Encoding::pcm &&
      format_.encoding != Encoding::ieee_float)
    frames_left_ = header.fact_frames;
  // Needs the predictors that parse_format() filled in above, so it cannot move before that call.
  if (format_.block_frames != 0) blocks_.start(format_, predictors_, predictor_count_);
  if (format_.file_channels > 2) mixdown_.start(format_);
  return success();
}

// Works on the running counters, so it gives the whole length only before the first read. The fact
// count goes first; otherwise 1002 data bytes at 4 bytes a frame give 250 frames, the partial one
// dropped. ADPCM is kept from the division because its blocks hold many frames each, and a zero
// block_align because it would divide by zero.
std::uint64_t WavReader::declared_frames() const {
  if (frames_left_ != kToEnd) return frames_left_;
  if (data_.left() == kToEnd || format_.block_frames != 0 || format_.block_align == 0) return 0;
  return data_.left() / format_.block_align;
}

std::size_t WavReader::frames_wanted(std::size_t max_frames) const {
  // The smallest of the three wins: a request for 1152 with 500 left under the fact chunk gives
  // 500. Without a limit frames_left_ is the largest 64-bit value and never decides.
  return static_cast<std::size_t>(std::min<std::uint64_t>({max_frames, kMaxFrames, frames_left_}));
}

// The subtraction is unsigned, so `frames` must not exceed what frames_wanted() allowed. An
// unlimited count is left alone, since lowering it would turn it into a limit.
void WavReader::count(std::size_t frames) {
  if (frames_left_ != kToEnd) frames_left_ -= frames;
}

Error WavReader::read_raw(void* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (file_ == nullptr) return fail(EBADF, "WAV reader not open");
  if (Error e = data_.read(out, format_.block_align, frames_wanted(max_frames), frames)) return e;
  count(frames);
  return success();
}

// No frames although some were wanted means the data has run out. With 505 frames to a block, up
// to 505 still owed is a normal end and 506 is an error.
Error WavReader::read_blocks(std::int16_t* out, std::size_t max_frames, std::size_t& frames) {
  if (Error e = blocks_.read(data_, out, frames_wanted(max_frames), frames)) return e;
  count(frames);
  // A decode that ends short of the fact chunk's count by more than the padding of the last block
  // has lost data (a cut file, or a fact chunk that lies): not a whole conversion.
  if (frames == 0 && frames_wanted(max_frames) > 0 && frames_left_ != kToEnd &&
      frames_left_ > format_.block_frames)
    return fail(EINVAL, "ADPCM data ends more than a block short of its fact chunk's length");
  return success();
}

Error WavReader::read_mixed(float* out, std::size_t max_frames, std::size_t& frames) {
  // As many whole frames as the buffer holds: at least one, as a frame fits it.
  const std::size_t fit = sizeof raw_ / format_.block_align;
  // Wide frames can make the count smaller than the one asked for: at 200 bytes a frame raw_ holds
  // 327. A short count is therefore not the end of the data; only 0 is.
  if (Error e = read_raw(raw_, std::min(max_frames, fit), frames)) return e;
  mixdown_.mix(raw_, frames, out);
  return success();
}

Error WavReader::read(std::int16_t* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != SampleType::int16) return fail(EINVAL, "wrong sample type for this WAV file");
  if (file_ == nullptr) return fail(EBADF, "WAV reader not open");
  switch (format_.encoding) {
    case Encoding::a_law:
    case Encoding::mu_law: {
      if (Error e = read_raw(raw_, max_frames, frames)) return e;
      // G.711 codes take one byte and the decoded samples two, so the codes are read into raw_ and
      // expanded from there into `out`.
      g711::decode(format_.encoding == Encoding::a_law ? g711::Law::a_law : g711::Law::mu_law, raw_,
                   frames * static_cast<std::size_t>(format_.channels), out);
      return success();
    }
    case Encoding::ima_adpcm:
    case Encoding::ms_adpcm:
      return read_blocks(out, max_frames, frames);
    default:
      if (Error e = read_raw(out, max_frames, frames)) return e;
      if (swapped(format_)) samples::swap16(out, frames * static_cast<std::size_t>(format_.channels));
      return success();
  }
}

Error WavReader::read(std::int32_t* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != SampleType::int32) return fail(EINVAL, "wrong sample type for this WAV file");
  if (format_.container_bytes == 4) {
    if (Error e = read_raw(out, max_frames, frames)) return e;
    if (swapped(format_)) samples::swap32(out, frames * static_cast<std::size_t>(format_.channels));
    return success();
  }
  // Stored and delivered sizes differ here, so the bytes pass through raw_. Two channels of 64-bit
  // samples at the cap of 1152 frames take 18432 bytes, well within its 65536.
  if (Error e = read_raw(raw_, max_frames, frames)) return e;
  const std::size_t n = frames * static_cast<std::size_t>(format_.channels);
  switch (format_.container_bytes) {
    case 1:
      samples::widen_8(raw_, out, n);
      break;
    case 3:
      samples::widen_24(raw_, out, n, format_.big_endian);
      break;
    default:
      samples::narrow_64(raw_, out, n, format_.big_endian);
      break;
  }
  return success();
}

template <typename T>
Error WavReader::read_float(SampleType type, T* out, std::size_t max_frames, std::size_t& frames) {
  frames = 0;
  if (format_.type != type) return fail(EINVAL, "wrong sample type for this WAV file");
  if (Error e = read_raw(out, max_frames, frames)) return e;
  const std::size_t n = frames * static_cast<std::size_t>(format_.channels);
  // Swapping has to come before clipping, which compares values and would misjudge floats still in
  // the other byte order.
  if (swapped(format_)) {
    if constexpr (sizeof(T) == 4) {
      samples::swap32(out, n);
    } else {
      samples::swap64(out, n);
    }
  }
  samples::clip_floats(out, n);
  return success();
}

Error WavReader::read(float* out, std::size_t max_frames, std::size_t& frames) {
  // The channel count is tested before the type, so frames of more than two channels go to the
  // mixdown without the type check in read_float().
  if (format_.file_channels > 2) {
    frames = 0;
    if (file_ == nullptr) return fail(EBADF, "WAV reader not open");
    return read_mixed(out, max_frames, frames);
  }
  return read_float(SampleType::float32, out, max_frames, frames);
}

Error WavReader::read(double* out, std::size_t max_frames, std::size_t& frames) {
  return read_float(SampleType::float64, out, max_frames, frames);
}

}  // namespace audiocmd::converter
