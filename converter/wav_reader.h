// SPDX-License-Identifier: MIT
// WAV reader: walks the RIFF/RIFX/RF64 chunks of a stream up to its sample data (converter/riff.h),
// then hands out whole frames in the type the encoder takes for that format (converter/samples.h),
// more than two channels mixed to stereo. Works on any FILE* opened for binary reading, seekable or
// not; uses fixed-size buffers only. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"
#include "converter/adpcm_blocks.h"
#include "converter/riff.h"
#include "converter/samples.h"
#include "converter/wav_format.h"
#include "converter/wav_info.h"

namespace audiocmd::converter {

// The most frames one read call hands out: one MPEG-1 Layer III frame.
inline constexpr std::size_t kMaxFrames = 1152;
// The widest frame a WAV header can declare: its block alignment is 16 bits.
inline constexpr std::size_t kMaxFrameBytes = 0xFFFF;

class WavReader {
 public:
  // Reads the header of `file` (owned by the caller, positioned at the file's start) up to the
  // first sample. EINVAL for a file that is not a WAV file or is malformed, ENOTSUP for an encoding
  // we cannot read, the read's errno for an I/O failure; each with its reason.
  Error open(std::FILE* file);

  const WavFormat& format() const { return format_; }

  // The text tags of the LIST/INFO chunks before the data.
  const WavInfo& info() const { return info_; }

  // The frames the header declares, as open() found them: the fact chunk's count for compressed
  // data, else the data size over the frame size; 0 when the length is not known (a streamed or
  // unfinished file, ADPCM without a fact chunk).
  std::uint64_t declared_frames() const;

  // Reads up to `max_frames` (<= kMaxFrames) whole frames into `out`, which holds max_frames *
  // channels values of the format's type; sets `frames` to the count read, 0 at the end of the data.
  // A trailing partial frame (ADPCM: a partial group or block header) is dropped. For A-law, mu-law
  // and ADPCM the `fact` chunk's frame count, where there is one, ends the data. Fails on a read
  // error (errno of the stream, or EIO) and, for ADPCM, with EINVAL on a malformed block or on data
  // that ends more than a block short of the fact chunk's count.
  Error read(std::int16_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(std::int32_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(float* out, std::size_t max_frames, std::size_t& frames);
  Error read(double* out, std::size_t max_frames, std::size_t& frames);

 private:
  Error read_raw(void* out, std::size_t max_frames, std::size_t& frames);
  Error read_blocks(std::int16_t* out, std::size_t max_frames, std::size_t& frames);
  Error read_mixed(float* out, std::size_t max_frames, std::size_t& frames);
  // Float samples as stored, clipped to full scale; `type` is the format they must have.
  template <typename T>
  Error read_float(SampleType type, T* out, std::size_t max_frames, std::size_t& frames);
  std::size_t frames_wanted(std::size_t max_frames) const;
  void count(std::size_t frames);

  std::FILE* file_ = nullptr;
  WavFormat format_;
  WavInfo info_;
  riff::DataReader data_;
  std::uint64_t frames_left_ = 0;  // frames left by the fact chunk; UINT64_MAX = no limit
  // Packed 8-, 24- and 64-bit samples, G.711 codes and the frames of more than two channels before
  // they are converted; the header walk's scratch.
  std::uint8_t raw_[kMaxFrameBytes + 1];

  AdpcmBlocks blocks_;
  ms::Coefficients predictors_[ms::kMaxPredictors];
  std::size_t predictor_count_ = 0;
  samples::Mixdown mixdown_;
};

}  // namespace audiocmd::converter
