// SPDX-License-Identifier: MIT
// The chunk walk of a WAVE stream: "RIFF" (little-endian), "RIFX" (big-endian) and "RF64"/"BW64"
// (64-bit sizes in a ds64 chunk). Reads are bounded by the caller's buffers and, where the stream
// can seek, by its length; a pipe is read forward only. This is the one place that knows the RIFF
// layout: the WAV reader, cmdhost's summaries, the tests and the benchmarks all walk through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"
#include "converter/wav_info.h"

namespace audiocmd::converter::riff {

// "Not known" for sizes: a stream whose length cannot be measured, a data chunk to be read to the
// end of its stream.
inline constexpr std::uint64_t kUnknown = UINT64_MAX;

// The longest format chunk kept: extensible MS ADPCM with every predictor a block can name (256).
inline constexpr std::size_t kFormatMax = 44 + 4 * 256;
inline constexpr std::uint16_t kTagExtensible = 0xFFFE;

enum class Container { riff, rifx, rf64 };

// Multi-byte fields in a container's byte order: RIFX is big-endian, the others little-endian.
struct ByteOrder {
  bool big_endian = false;
  std::uint16_t u16(const std::uint8_t* p) const;
  std::uint32_t u32(const std::uint8_t* p) const;
  std::uint64_t u64(const std::uint8_t* p) const;
};

// Byte-level access to a stream: tracks the position, knows the stream's length when it can seek,
// and skips by seeking or, on a pipe, by reading into `scratch`.
class Cursor {
 public:
  Cursor(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size);

  bool seekable() const { return seekable_; }
  std::uint64_t position() const { return pos_; }  // from where the stream was when constructed
  std::uint64_t left() const { return seekable_ ? size_ - pos_ : kUnknown; }

  // Reads up to n bytes, fewer only at the end of the stream; `got` is the count read.
  Error read_some(std::uint8_t* out, std::size_t n, std::size_t& got);
  // Reads exactly n bytes; `eof` is set (and success returned) when the stream ends first.
  Error read(std::uint8_t* out, std::size_t n, bool& eof);
  // Skips n bytes; `eof` is set when the stream holds fewer.
  Error skip(std::uint64_t n, bool& eof);
  // Puts a seekable stream at `position` (from where the cursor started).
  Error seek(std::uint64_t position);

 private:
  std::FILE* file_;
  std::int64_t start_ = 0;
  std::uint8_t* scratch_;
  std::size_t scratch_size_;
  std::uint64_t pos_ = 0;
  std::uint64_t size_ = 0;
  bool seekable_ = false;
};

struct Chunk {
  char id[5] = {};           // four characters and a NUL
  std::uint64_t size = 0;    // of the body as declared (RF64: the ds64 size of "data")
  std::uint64_t offset = 0;  // of the body, from where the walk started
  bool is(const char* four) const;
};

// Walks the chunks after the 12-byte container header, one at a time. Bodies are read through
// read_body(); whatever of a body is not read is skipped (with its pad byte) by the next next().
class ChunkWalker {
 public:
  ChunkWalker(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size);

  // Reads the container header. EINVAL for a stream that is not RIFF/RIFX/RF64 WAVE.
  Error start();
  Container container() const { return container_; }
  ByteOrder order() const { return order_; }
  std::uint64_t riff_size() const { return riff_size_; }      // as declared (RF64: ds64's once read)
  std::uint64_t ds64_frames() const { return ds64_frames_; }  // RF64: the ds64 sample count, or 0
  bool have_ds64() const { return ds64_data_size_ != kUnknown; }

  // The next chunk's header; `end` is set at the end of the stream (or inside a chunk header).
  // A ds64 chunk is read here, its sizes taken, and handed out as any other.
  Error next(Chunk& chunk, bool& end);
  // Up to n bytes of the current chunk's body that have not been read; fewer at its end. The
  // body is the size the chunk declares: the pad byte after an odd size is not part of it.
  Error read_body(std::uint8_t* out, std::size_t n, std::size_t& got);
  // Skips the rest of the current chunk and its pad byte; `eof` when the stream ends first.
  Error skip_body(bool& eof);

  Cursor& cursor() { return cursor_; }

 private:
  Cursor cursor_;
  Container container_ = Container::riff;
  ByteOrder order_;
  std::uint64_t riff_size_ = 0;
  std::uint64_t ds64_data_size_ = kUnknown;
  std::uint64_t ds64_frames_ = 0;
  std::uint64_t body_left_ = 0;  // of the current chunk's body
  std::uint64_t pad_left_ = 0;   // 1 while the pad byte after an odd-sized body is still to skip
};

// A format chunk's fields, in the machine's byte order.
struct FormatChunk {
  std::uint16_t tag = 0;  // as stored; kTagExtensible for WAVE_FORMAT_EXTENSIBLE
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  std::uint16_t extension_size = 0;  // cbSize; 0 when the chunk ends before it
  // The extension's first field, where there is one (0 else): samples per block for ADPCM, valid
  // bits per sample for WAVE_FORMAT_EXTENSIBLE.
  std::uint16_t samples_field = 0;
  // WAVE_FORMAT_EXTENSIBLE: the speaker mask, and the format tag its sub-format GUID names when
  // the GUID is one of the family {0000XXXX-0000-0010-8000-00AA00389B71} (0 when it is not).
  std::uint32_t channel_mask = 0;
  std::uint16_t subformat = 0;
  std::uint8_t bytes[kFormatMax] = {};  // the chunk as stored, as much of it as fits
  std::size_t size = 0;                 // bytes of it read

  bool extensible() const { return tag == kTagExtensible; }
  // The tag the samples are coded in: the sub-format's for an extensible chunk.
  std::uint16_t encoding_tag() const { return extensible() ? subformat : tag; }
};

// What a walk up to the first sample finds.
struct WaveHeader {
  Container container = Container::riff;
  ByteOrder order;
  std::uint64_t riff_size = 0;  // declared
  FormatChunk format;
  std::uint64_t format_offset = 0;  // of the format chunk's body
  std::uint64_t format_size = 0;    // declared
  bool have_fact = false;
  std::uint64_t fact_frames = 0;  // the fact chunk's frame count (RF64: ds64's where it says so)
  std::uint64_t data_offset = 0;  // of the first sample, from where the walk started
  std::uint64_t data_size = 0;    // declared (RF64: ds64's)
  // The sample data's bytes: data_size, or kUnknown where it is to be read to the end of the
  // stream (a size of 0 or 0xFFFFFFFF that streamed writers leave, or one past the end).
  std::uint64_t data_bytes = 0;
  WavInfo info;  // LIST/INFO tags before the data and, on a seekable stream, after it
};

// The bytes of a data chunk, read forward from the first.
class DataReader {
 public:
  void start(std::FILE* file, std::uint64_t bytes) {
    file_ = file;
    left_ = bytes;
  }
  bool started() const { return file_ != nullptr; }
  std::uint64_t left() const { return left_; }  // kUnknown: to the end of the stream

  // Up to `count` whole units of `size` bytes into `out`; fewer only where the data ends (where a
  // trailing partial unit is read and dropped). The stream's errno, or EIO, on a read error.
  Error read(void* out, std::size_t size, std::size_t count, std::size_t& got);

 private:
  std::FILE* file_ = nullptr;
  std::uint64_t left_ = 0;
};

// Walks `file` from its current position up to the first sample of its data chunk, where it leaves
// the stream. `scratch` (6 KiB or more: each LIST chunk is read into it, as much as fits) is also
// used to skip on a pipe. EINVAL for a stream that is not a WAV file or is malformed, the read's
// errno for an I/O failure; each with its reason.
Error read_header(std::FILE* file, std::uint8_t* scratch, std::size_t scratch_size, WaveHeader& out);

}  // namespace audiocmd::converter::riff
