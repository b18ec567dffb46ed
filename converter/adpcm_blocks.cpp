// SPDX-License-Identifier: MIT
#include "converter/adpcm_blocks.h"

#include <algorithm>
#include <cerrno>

namespace audiocmd::converter {

// Decodes IMA or Microsoft ADPCM data into interleaved 16-bit samples, one small unit at a time.
// The caller runs start() once for a stream and then read() repeatedly, which drains the pending
// buffer and has next_unit() refill it from the data reader. The decoder state and the counts of
// frames and bytes left in the block carry over between calls, so a read may stop anywhere inside
// a block. The predictor table is held by pointer and must outlive the reading.
void AdpcmBlocks::start(const WavFormat& format, const ms::Coefficients* predictors,
                        std::size_t predictor_count) {
  format_ = format;
  predictors_ = predictors;
  predictor_count_ = predictor_count;
  block_frames_left_ = block_bytes_left_ = 0;
  pending_at_ = pending_end_ = 0;
}

// Call it only once the pending frames are used up, since it discards them first. Success with
// pending_end_ still 0 is how it reports the end of the data.
Error AdpcmBlocks::next_unit(riff::DataReader& data) {
  pending_at_ = pending_end_ = 0;
  const int channels = format_.channels;
  const std::size_t n = static_cast<std::size_t>(channels);
  const bool ima = format_.encoding == Encoding::ima_adpcm;
  std::size_t got = 0;

  if (block_frames_left_ == 0) {
    // Whatever the last block holds past its frames (padding to whole groups, or frames the
    // format chunk does not count) is skipped.
    while (block_bytes_left_ > 0) {
      if (Error e = data.read(bytes_, 1, std::min<std::size_t>(block_bytes_left_, sizeof bytes_), got))
        return e;
      if (got == 0) return success();
      block_bytes_left_ -= static_cast<std::uint32_t>(got);
    }
    const std::size_t header = (ima ? ima::kHeaderBytes : ms::kHeaderBytes) * n;
    if (Error e = data.read(bytes_, 1, header, got)) return e;
    if (got < header) return success();  // the data ends inside a block header
    const bool valid = ima ? ima::start_block(bytes_, channels, ima_, pending_)
                           : ms::start_block(bytes_, channels, predictors_, predictor_count_, ms_, pending_);
    if (!valid) return fail(EINVAL, "ADPCM block names a predictor or step index out of range");
    block_bytes_left_ = format_.block_align - static_cast<std::uint32_t>(header);
    block_frames_left_ = format_.block_frames;
    // The block header itself carries the first frames; the cap applies when the block counts
    // fewer than that.
    pending_end_ = std::min<std::size_t>(ima ? 1 : ms::kHeaderFrames, block_frames_left_);
  } else if (ima) {
    const std::size_t group = ima::kGroupBytes * n;
    if (block_bytes_left_ < group) return success();  // cannot happen: block_frames fits the block
    if (Error e = data.read(bytes_, 1, group, got)) return e;
    if (got < group) return success();  // the data ends inside a group
    ima::decode_group(bytes_, channels, ima_, pending_);
    block_bytes_left_ -= static_cast<std::uint32_t>(group);
    pending_end_ = std::min<std::size_t>(ima::kGroupFrames, block_frames_left_);
  } else {
    // 8 bytes of nibbles: 8 stereo or 16 mono frames, fewer at the end of the block.
    const std::size_t frames = std::min<std::size_t>(kPendingSamples / n, block_frames_left_);
    // Rounds up to whole bytes: 5 mono frames left take 3 bytes, whose sixth nibble the min below
    // drops.
    const std::size_t bytes = std::min<std::size_t>((frames * n + 1) / 2, block_bytes_left_);
    if (Error e = data.read(bytes_, 1, bytes, got)) return e;
    ms::decode(bytes_, got, channels, ms_, pending_);
    block_bytes_left_ -= static_cast<std::uint32_t>(got);
    // A short read still yields its whole frames: 3 stereo bytes give 3.
    pending_end_ = std::min(frames, got * 2 / n);
  }
  // Counts frames as decoded, not as delivered, so 0 here can coexist with frames still pending.
  block_frames_left_ -= static_cast<std::uint32_t>(pending_end_);
  return success();
}

// On an error, `frames` still tells how many were copied before it.
Error AdpcmBlocks::read(riff::DataReader& data, std::int16_t* out, std::size_t max_frames,
                        std::size_t& frames) {
  frames = 0;
  const std::size_t n = static_cast<std::size_t>(format_.channels);
  while (frames < max_frames) {
    if (pending_at_ == pending_end_) {
      if (Error e = next_unit(data)) return e;
      if (pending_end_ == 0) break;  // the end of the data
    }
    // With 8 frames pending and room for 5, copies 5 and leaves 3 for the next call.
    const std::size_t k = std::min(max_frames - frames, pending_end_ - pending_at_);
    std::copy_n(pending_ + pending_at_ * n, k * n, out + frames * n);
    pending_at_ += k;
    frames += k;
  }
  return success();
}

}  // namespace audiocmd::converter
