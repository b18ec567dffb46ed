// SPDX-License-Identifier: MIT
// One LAME encoder context set up for variable-bitrate encoding (vbr_mtrh, the library's default
// quality) of a given sample rate and channel count. Not thread-safe; one owner per context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/error.h"
#include "converter/wav_info.h"
#include "converter/wav_reader.h"

struct lame_global_struct;

namespace audiocmd::converter {

// Room for what one encode call of kMaxFrames frames, or the flush, can return.
inline constexpr int kMp3BufferSize = 10000;

class Mp3Encoder {
 public:
  Mp3Encoder() = default;
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;
  ~Mp3Encoder() { close(); }

  // Creates and initialises the context. ENOMEM if it cannot be created, EINVAL or ENOTSUP if the
  // encoder refuses the rate or channel count. Without `tag_frame` the encoder does not reserve the
  // first frame for tag_frame(): for destinations that cannot be rewound to fill it in.
  // Tags in `info`, when it holds any, become the MP3's ID3 tags (id3v2_tag(), id3v1_tag()); the
  // encoder's own output never holds them.
  Error open(std::uint32_t rate, int channels, bool tag_frame, const WavInfo& info);

  // The ID3 tags as the LAME frontend writes them for its --tt, --ta, ... options, each empty when
  // `info` held no values: the ID3v2 tag (UTF-16 text, and `frames` as the length, TLEN, unless 0:
  // unknown) that goes before the audio, and the ID3v1 tag (Latin-1, cut to its fields) after it.
  std::vector<unsigned char> id3v2_tag(std::uint64_t frames);
  std::vector<unsigned char> id3v1_tag();

  // The most frames one encode call may take so that its output fits kMp3BufferSize: one MPEG
  // frame's worth (1152), less when the encoder resamples a low input rate upwards.
  std::size_t frames_per_call() const { return frames_per_call_; }

  // The rate the MP3 is written at; where it differs from the input's, the encoder resamples.
  std::uint32_t out_rate() const { return out_rate_; }

  // Encode `frames` (<= frames_per_call()) interleaved frames into `mp3` (capacity kMp3BufferSize). Each
  // returns the number of bytes written there, or a negative LAME error code.
  int encode(const std::int16_t* pcm, std::size_t frames, unsigned char* mp3);
  int encode(const std::int32_t* pcm, std::size_t frames, unsigned char* mp3);  // full 32-bit scale
  int encode(const float* pcm, std::size_t frames, unsigned char* mp3);         // full scale +-1
  int encode(const double* pcm, std::size_t frames, unsigned char* mp3);        // full scale +-1

  // Ends the stream: the last frames into `mp3`; bytes written, or a negative LAME error code.
  int flush(unsigned char* mp3);

  // Completes the frames encoded so far without encoding more: the bytes of their payloads that no
  // frame's main data has filled yet become ancillary data. Bytes written, or a negative LAME error
  // code. For a stretch of the input whose encode ends before the input does.
  int finish_frames(unsigned char* mp3);

  // The encoder's tag frame (frame count, seek table, gapless delay and padding) for what was
  // encoded so far, to be written over the first frame encode() returned (which it left blank for
  // it: after the ID3v2 tag, if any); empty without one.
  std::vector<unsigned char> tag_frame() const;

  void close() noexcept;

 private:
  lame_global_struct* lame_ = nullptr;
  int channels_ = 0;
  std::size_t frames_per_call_ = 0;
  std::uint32_t out_rate_ = 0;
};

}  // namespace audiocmd::converter
