// SPDX-License-Identifier: MIT
// WAV reader: walks the RIFF/RF64 chunks of a stream up to its sample data, then hands out whole
// frames in the type the encoder takes for that format. Works on any FILE* opened for binary
// reading, seekable or not; uses fixed-size buffers only. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"
#include "converter/adpcm_ima.h"
#include "converter/adpcm_ms.h"
#include "converter/wav_info.h"

namespace audiocmd::converter {

// The most frames one read call hands out: one MPEG-1 Layer III frame.
inline constexpr std::size_t kMaxFrames = 1152;

// How the samples come out of the reader (not how the file stores them).
enum class SampleType {
  int16,    // 16-bit PCM, as stored
  int32,    // 8-, 24- and 32-bit PCM, scaled to the full 32-bit range
  float32,  // IEEE float, full scale +-1
  float64,  // IEEE double, full scale +-1
};

// How the file stores them. A-law, mu-law and both ADPCMs come out as 16-bit PCM.
enum class Encoding { pcm, ieee_float, a_law, mu_law, ima_adpcm, ms_adpcm };

struct WavFormat {
  SampleType type = SampleType::int16;
  Encoding encoding = Encoding::pcm;
  int channels = 0;                   // 1 or 2
  std::uint32_t rate = 0;             // frames per second
  std::uint16_t block_align = 0;      // bytes per frame in the file; ADPCM: bytes per block
  std::uint16_t container_bytes = 0;  // bytes per sample value in the file; 0 for ADPCM
  std::uint32_t block_frames = 0;     // ADPCM: frames per block
};

class WavReader {
 public:
  // Reads the header of `file` (owned by the caller, positioned at the file's start) up to the
  // first sample. EINVAL for a file that is not a WAV file or is malformed, ENOTSUP for an encoding
  // or channel count we cannot read, the read's errno for an I/O failure.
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
  // error (errno of the stream, or EIO) and, for ADPCM, with EINVAL on a malformed block.
  Error read(std::int16_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(std::int32_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(float* out, std::size_t max_frames, std::size_t& frames);
  Error read(double* out, std::size_t max_frames, std::size_t& frames);

 private:
  Error read_raw(void* out, std::size_t max_frames, std::size_t& frames);
  Error read_blocks(std::int16_t* out, std::size_t max_frames, std::size_t& frames);
  // Decodes the next few ADPCM frames into pending_; none at the end of the data.
  Error next_unit();
  // Up to n bytes of sample data into raw_; fewer only where the data ends.
  Error read_data(std::size_t n, std::size_t& got);
  // Float samples as stored, clipped to full scale; `type` is the format they must have.
  template <typename T>
  Error read_float(SampleType type, T* out, std::size_t max_frames, std::size_t& frames);

  std::FILE* file_ = nullptr;
  WavFormat format_;
  WavInfo info_;
  std::uint64_t remaining_ = 0;    // bytes of sample data left; UINT64_MAX = to the end of the file
  std::uint64_t frames_left_ = 0;  // frames left by the fact chunk; UINT64_MAX = no limit
  // Packed 8- and 24-bit samples and G.711 codes before they are widened; ADPCM blocks' bytes.
  std::uint8_t raw_[kMaxFrames * 2 * 3];

  // ADPCM: the state of the block being decoded, and decoded frames not yet handed out.
  static constexpr std::size_t kPendingSamples = 16;  // one IMA group or 8 bytes of MS nibbles
  std::uint32_t block_frames_left_ = 0;
  std::uint32_t block_bytes_left_ = 0;
  ima::Channel ima_[2];
  ms::Channel ms_[2];
  ms::Coefficients predictors_[ms::kMaxPredictors];
  std::size_t predictor_count_ = 0;
  std::int16_t pending_[kPendingSamples];
  std::size_t pending_at_ = 0;  // frames
  std::size_t pending_end_ = 0;
};

}  // namespace audiocmd::converter
