// SPDX-License-Identifier: MIT
// WAVTOMP3: reads a WAV file's header, streams its samples through the encoder in passes of one
// MPEG frame (1152 frames: one read, one encode call, one write each), flushes, writes the tag
// frame and the ID3 tags, and only then puts the MP3 file in place. A long input from a file goes
// to the segmented encode instead (converter/segment_encoder.h). The call's streams, reader and
// buffers live on the heap, so that the caller's stack needs to hold little more than the
// encoder's own frames (about 48 KiB): a 64 KiB thread stack serves.
#include "converter/wav_to_mp3.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "converter/mp3_encoder.h"
#include "converter/wav_reader.h"
#include "platform/output_file.h"

namespace audiocmd::converter {
namespace {

// A stream's failure: its errno, or EIO where it left none.
Error stream_error(const char* reason) {
  return fail(errno != 0 ? errno : EIO, reason);
}

Error write_bytes(const unsigned char* bytes, std::size_t count, platform::OutputFile& out) {
  return count == 0 ? success() : out.write(bytes, count);
}

Error write_bytes(const std::vector<unsigned char>& bytes, platform::OutputFile& out) {
  return write_bytes(bytes.data(), bytes.size(), out);
}

template <typename Sample>
struct Buffers {
  Sample pcm[kMaxFrames * 2];
  unsigned char mp3[kMp3BufferSize];
};

// The whole data chunk, then the flush; `frames` counts the frames read. Both buffers are of fixed
// size: nothing grows with the file.
template <typename Sample>
Error encode_stream(WavReader& reader, Mp3Encoder& encoder, platform::OutputFile& out,
                    std::uint64_t& frames_read) {
  const auto buffers = std::make_unique<Buffers<Sample>>();
  Sample* pcm = buffers->pcm;
  unsigned char* mp3 = buffers->mp3;
  for (;;) {
    std::size_t frames = 0;
    if (Error e = reader.read(pcm, encoder.frames_per_call(), frames)) return e;
    if (frames == 0) break;
    frames_read += frames;
    const int bytes = encoder.encode(pcm, frames, mp3);
    if (bytes < 0) return fail(EIO, "the MP3 encoder failed");
    if (Error e = write_bytes(mp3, static_cast<std::size_t>(bytes), out)) return e;
  }
  const int bytes = encoder.flush(mp3);
  if (bytes < 0) return fail(EIO, "the MP3 encoder failed to flush");
  return write_bytes(mp3, static_cast<std::size_t>(bytes), out);
}

Error encode_all(const WavFormat& format, WavReader& reader, Mp3Encoder& encoder, platform::OutputFile& out,
                 std::uint64_t& frames_read) {
  switch (format.type) {
    case SampleType::int16:
      return encode_stream<std::int16_t>(reader, encoder, out, frames_read);
    case SampleType::int32:
      return encode_stream<std::int32_t>(reader, encoder, out, frames_read);
    case SampleType::float32:
      return encode_stream<float>(reader, encoder, out, frames_read);
    case SampleType::float64:
      return encode_stream<double>(reader, encoder, out, frames_read);
  }
  return fail(ENOTSUP, "no encoder input for this sample type");
}

// Replaces the first `old_size` bytes of the MP3 file with `head`, moving everything after them so
// that it follows `head` directly: for an ID3v2 tag whose length (TLEN) is known only at the end.
Error replace_head(platform::OutputFile& out, std::size_t old_size, const std::vector<unsigned char>& head) {
  std::uint64_t end = 0;
  if (Error e = out.size(end)) return e;
  if (end < old_size) return fail(EIO, "cannot find the end of the MP3 file");
  const std::uint64_t from = old_size, to = head.size();
  if (from != to) {
    std::vector<char> block(1 << 16);
    // Growing, the tail moves from its end backwards, shrinking from its start: no byte is
    // overwritten before it has moved.
    for (std::uint64_t done = 0; done < end - from;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - from - done));
      const std::uint64_t at = from < to ? end - done - n : from + done;
      if (Error e = out.read_at(at, block.data(), n)) return e;
      if (Error e = out.write_at(at - from + to, block.data(), n)) return e;
      done += n;
    }
    if (Error e = out.truncate(end - from + to)) return e;
  }
  return out.write_at(0, head.data(), head.size());
}

class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { close(); }
  std::FILE* file = nullptr;
  // The stream's buffer. A pass of 16-bit stereo reads 4.6 KB, which takes two read calls through
  // the default 4 KiB buffer; with 64 KiB one call serves 7 passes or more, and the kernel's share
  // of a conversion's CPU time falls by about 40 %.
  char buffer[1 << 16];
  void close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
};

// What one conversion holds from start to end.
struct Conversion {
  Source in;
  WavReader reader;
  platform::OutputFile out;
  Mp3Encoder encoder;
};

}  // namespace

Error wav_to_mp3(const char* source, const char* destination) {
  SegmentOutcome outcome;
  return wav_to_mp3(source, destination, SegmentLimits{}, outcome);
}

Error wav_to_mp3(const char* source, const char* destination, const SegmentLimits& limits,
                 SegmentOutcome& outcome) {
  if (source == nullptr || destination == nullptr) return fail(EINVAL, "missing path");

  const auto conversion = std::make_unique<Conversion>();
  Source& in = conversion->in;
  WavReader& reader = conversion->reader;
  platform::OutputFile& out = conversion->out;
  Mp3Encoder& encoder = conversion->encoder;
  // The header is read before the destination is touched: a file we cannot convert changes nothing.
  errno = 0;
  in.file = std::fopen(source, "rb");
  if (in.file == nullptr) return stream_error("cannot open the WAV file");
  std::setvbuf(in.file, in.buffer, _IOFBF, sizeof in.buffer);
  if (Error e = reader.open(in.file)) return e;
  const WavFormat& format = reader.format();

  // Writing the MP3 over the WAV file it is read from would destroy the recording: refused (EINVAL).
  if (Error e = out.open(destination, ::fileno(in.file))) return e;

  // A long input from a file encodes in segments on several CPUs; the rest encodes here.
  if (out.rewindable()) {
    if (Error e = encode_in_segments(source, in.file, reader, out, limits, outcome)) return e;
    if (outcome.segments != 0) {
      in.close();
      return out.commit();
    }
  }

  if (Error e = encoder.open(format.rate, format.channels, out.rewindable(), reader.info())) return e;

  // The ID3v2 tag goes first, with the length the header declares; once the frames actually read
  // are known it is written again with theirs, where the destination can be rewound. One that
  // cannot gets no length at all: a header's length can be a lie, and a wrong length is worse
  // than none.
  const std::uint64_t declared = out.rewindable() ? reader.declared_frames() : 0;
  const std::vector<unsigned char> head = encoder.id3v2_tag(declared);
  if (Error e = write_bytes(head, out)) return e;
  std::uint64_t frames = 0;
  if (Error e = encode_all(format, reader, encoder, out, frames)) return e;
  if (Error e = write_bytes(encoder.id3v1_tag(), out)) return e;

  // The tag frame (length, seek table, gapless delay and padding) goes over the first frame, which
  // the encoder left blank for it; a device or FIFO cannot be rewound for it.
  // The stream's buffer is written out first, so that a full disk or a size limit met in its last
  // block is reported as itself, not as a failed tag write.
  if (out.rewindable()) {
    if (Error e = out.flush()) return e;
    std::size_t tag_at = head.size();
    if (!head.empty() && frames != declared) {
      const std::vector<unsigned char> true_head = encoder.id3v2_tag(frames);
      if (Error e = replace_head(out, head.size(), true_head)) return e;
      tag_at = true_head.size();
    }
    const std::vector<unsigned char> tag = encoder.tag_frame();
    if (!tag.empty())
      if (Error e = out.write_at(tag_at, tag.data(), tag.size())) return e;
  }

  in.close();
  if (Error c = out.commit()) return c;
  encoder.close();
  return success();
}

}  // namespace audiocmd::converter
