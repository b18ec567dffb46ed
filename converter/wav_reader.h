// WAV reader: walks the RIFF/RF64 chunks of a stream up to its sample data, then hands out whole
// frames in the type the encoder takes for that format. Works on any FILE* opened for binary
// reading, seekable or not; uses fixed-size buffers only. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"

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

struct WavFormat {
  SampleType type = SampleType::int16;
  int channels = 0;                   // 1 or 2
  std::uint32_t rate = 0;             // frames per second
  std::uint16_t block_align = 0;      // bytes per frame in the file
  std::uint16_t container_bytes = 0;  // bytes per sample value in the file
};

class WavReader {
 public:
  // Reads the header of `file` (owned by the caller, positioned at the file's start) up to the
  // first sample. EINVAL for a file that is not a WAV file or is malformed, ENOTSUP for an encoding
  // or channel count the encoder cannot take, the read's errno for an I/O failure.
  Error open(std::FILE* file);

  const WavFormat& format() const { return format_; }

  // Reads up to `max_frames` (<= kMaxFrames) whole frames into `out`, which holds max_frames *
  // channels values of the format's type; sets `frames` to the count read, 0 at the end of the data.
  // A trailing partial frame is dropped. Fails only on a read error (errno of the stream, or EIO).
  Error read(std::int16_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(std::int32_t* out, std::size_t max_frames, std::size_t& frames);
  Error read(float* out, std::size_t max_frames, std::size_t& frames);
  Error read(double* out, std::size_t max_frames, std::size_t& frames);

 private:
  Error read_raw(void* out, std::size_t max_frames, std::size_t& frames);
  // Float samples as stored, clipped to full scale; `type` is the format they must have.
  template <typename T>
  Error read_float(SampleType type, T* out, std::size_t max_frames, std::size_t& frames);

  std::FILE* file_ = nullptr;
  WavFormat format_;
  std::uint64_t remaining_ = 0;  // bytes of sample data left; UINT64_MAX = to the end of the file
  // Packed 8- and 24-bit samples before they are widened.
  std::uint8_t raw_[kMaxFrames * 2 * 3];
};

}  // namespace audiocmd::converter
