#include "converter/mp3_encoder.h"

#include <lame/lame.h>

#include <cerrno>
#include <climits>

namespace audiocmd::converter {

Error Mp3Encoder::open(std::uint32_t rate, int channels, bool tag_frame) {
  close();
  if (rate > INT_MAX) return fail(ENOTSUP);  // sample rate out of the encoder's range
  lame_ = lame_init();
  if (lame_ == nullptr) return fail(ENOMEM);  // cannot create the MP3 encoder
  channels_ = channels;
  // Only the input's shape is set; quality, bitrates and output rate stay the library's defaults.
  int rc = lame_set_VBR(lame_, vbr_mtrh);
  if (rc < 0) return fail(EINVAL);  // the MP3 encoder refused its VBR mode
  rc = lame_set_in_samplerate(lame_, static_cast<int>(rate));
  if (rc < 0) return fail(ENOTSUP);  // the MP3 encoder refused the sample rate
  rc = lame_set_num_channels(lame_, channels);
  if (rc < 0) return fail(ENOTSUP);  // the MP3 encoder refused the channel count
  // A reserved tag frame left blank would decode as a frame of silence and lose gapless playback.
  if (!tag_frame) lame_set_bWriteVbrTag(lame_, 0);
  rc = lame_init_params(lame_);
  if (rc < 0) return fail(ENOTSUP);  // the MP3 encoder refused the input format

  // Upsampled input makes more output per input frame: shrink the passes so each one still yields
  // about one MPEG frame. Below a few Hz not even one input frame per call would fit.
  const auto out_rate = static_cast<std::uint64_t>(lame_get_out_samplerate(lame_));
  frames_per_call_ = rate >= out_rate ? kMaxFrames : static_cast<std::size_t>(kMaxFrames * rate / out_rate);
  if (frames_per_call_ == 0) return fail(ENOTSUP);  // sample rate too low for the MP3 encoder
  return success();
}

// Mono input goes through the two-buffer calls with the same buffer for both channels; LAME reads
// only the left one when it was told of one channel.
int Mp3Encoder::encode(const std::int16_t* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved(lame_, const_cast<short*>(pcm), n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const std::int32_t* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_int(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_int(lame_, pcm, n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const float* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_ieee_float(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_ieee_float(lame_, pcm, n, mp3, kMp3BufferSize);
}

int Mp3Encoder::encode(const double* pcm, std::size_t frames, unsigned char* mp3) {
  const int n = static_cast<int>(frames);
  if (channels_ == 1) return lame_encode_buffer_ieee_double(lame_, pcm, pcm, n, mp3, kMp3BufferSize);
  return lame_encode_buffer_interleaved_ieee_double(lame_, pcm, n, mp3, kMp3BufferSize);
}

int Mp3Encoder::flush(unsigned char* mp3) {
  return lame_encode_flush(lame_, mp3, kMp3BufferSize);
}

void Mp3Encoder::write_tag(std::FILE* mp3_file) {
  lame_mp3_tags_fid(lame_, mp3_file);
}

void Mp3Encoder::close() noexcept {
  if (lame_ != nullptr) lame_close(lame_);
  lame_ = nullptr;
  channels_ = 0;
  frames_per_call_ = 0;
}

}  // namespace audiocmd::converter
