// SPDX-License-Identifier: MIT
// WAVTOMP3: reads a WAV file's header, streams its samples through the encoder in passes of one
// MPEG frame (1152 frames: one read, one encode call, one write each), flushes, writes the tag
// frame and only then puts the MP3 file in place.
#include "converter/wav_to_mp3.h"

#include <cerrno>
#include <cstdio>

#include "converter/mp3_encoder.h"
#include "converter/wav_reader.h"
#include "platform/output_file.h"

namespace audiocmd::converter {
namespace {

Error write_bytes(const unsigned char* bytes, int count, std::FILE* out) {
  if (count <= 0) return success();
  errno = 0;
  if (std::fwrite(bytes, 1, static_cast<std::size_t>(count), out) != static_cast<std::size_t>(count)) {
    return fail(errno != 0 ? errno : EIO);  // cannot write the MP3 file
  }
  return success();
}

// The whole data chunk, then the flush. Both buffers are locals of fixed size: nothing grows with
// the file.
template <typename Sample>
Error encode_stream(WavReader& reader, Mp3Encoder& encoder, std::FILE* out) {
  Sample pcm[kMaxFrames * 2];
  unsigned char mp3[kMp3BufferSize];
  for (;;) {
    std::size_t frames = 0;
    if (Error e = reader.read(pcm, encoder.frames_per_call(), frames)) return e;
    if (frames == 0) break;
    const int bytes = encoder.encode(pcm, frames, mp3);
    if (bytes < 0) return fail(EIO);  // the MP3 encoder failed
    if (Error e = write_bytes(mp3, bytes, out)) return e;
  }
  const int bytes = encoder.flush(mp3);
  if (bytes < 0) return fail(EIO);  // the MP3 encoder failed to flush
  return write_bytes(mp3, bytes, out);
}

class Source {
 public:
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

}  // namespace

Error wav_to_mp3(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return fail(EINVAL);  // missing path

  // The header is read before the destination is touched: a file we cannot convert changes nothing.
  Source in;
  errno = 0;
  in.file = std::fopen(source, "rb");
  if (in.file == nullptr) return fail(errno != 0 ? errno : EIO);  // cannot open the WAV file
  std::setvbuf(in.file, in.buffer, _IOFBF, sizeof in.buffer);
  // Writing the MP3 over the WAV file it is read from would destroy the recording.
  if (platform::is_same_file(in.file, destination)) return fail(EINVAL);  // destination is the source
  WavReader reader;
  if (Error e = reader.open(in.file)) return e;
  const WavFormat& format = reader.format();

  platform::OutputFile out;
  if (Error e = out.open(destination)) return e;

  Mp3Encoder encoder;
  if (Error e = encoder.open(format.rate, format.channels, !out.in_place(), reader.info(),
                             reader.declared_frames()))
    return e;

  Error e;
  switch (format.type) {
    case SampleType::int16:
      e = encode_stream<std::int16_t>(reader, encoder, out.stream());
      break;
    case SampleType::int32:
      e = encode_stream<std::int32_t>(reader, encoder, out.stream());
      break;
    case SampleType::float32:
      e = encode_stream<float>(reader, encoder, out.stream());
      break;
    case SampleType::float64:
      e = encode_stream<double>(reader, encoder, out.stream());
      break;
  }
  if (e) return e;

  // The tag frame (length, seek table, gapless delay and padding) goes over the first frame, which
  // the encoder left blank for it; a device or FIFO cannot be rewound for it.
  // The stream's buffer is written out first, so that a full disk or a size limit met in its last
  // block is reported as itself, not as a failed tag write.
  if (!out.in_place()) {
    errno = 0;
    if (std::fflush(out.stream()) != 0) return fail(errno != 0 ? errno : EIO);  // cannot write the MP3 file
    errno = 0;
    encoder.write_tag(out.stream());
    if (std::ferror(out.stream())) return fail(errno != 0 ? errno : EIO);  // cannot write the MP3 tag frame
  }

  in.close();
  if (Error c = out.commit()) return c;
  encoder.close();
  return success();
}

}  // namespace audiocmd::converter
