// SPDX-License-Identifier: MIT
// ADPCM data as a WAV file holds it: blocks of the block alignment, each a header per channel and
// then codes, decoded a few frames at a time into 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "converter/adpcm_ima.h"
#include "converter/adpcm_ms.h"
#include "converter/riff.h"
#include "converter/wav_format.h"

namespace audiocmd::converter {

class AdpcmBlocks {
 public:
  // `predictors` (MS ADPCM) must outlive the reading.
  void start(const WavFormat& format, const ms::Coefficients* predictors, std::size_t predictor_count);

  // Up to `max_frames` frames into `out` (interleaved); fewer only at the end of the data, where
  // `frames` is 0. EINVAL on a block whose header names a predictor or step the decoder lacks.
  Error read(riff::DataReader& data, std::int16_t* out, std::size_t max_frames, std::size_t& frames);

 private:
  // Decodes the next few frames into pending_; none at the end of the data.
  Error next_unit(riff::DataReader& data);

  static constexpr std::size_t kPendingSamples = 16;  // one IMA group or 8 bytes of MS nibbles
  WavFormat format_;
  const ms::Coefficients* predictors_ = nullptr;
  std::size_t predictor_count_ = 0;
  std::uint32_t block_frames_left_ = 0;
  std::uint32_t block_bytes_left_ = 0;
  ima::Channel ima_[2];
  ms::Channel ms_[2];
  std::uint8_t bytes_[256];  // a unit's bytes, and what is skipped at the end of a block
  std::int16_t pending_[kPendingSamples];
  std::size_t pending_at_ = 0;  // frames
  std::size_t pending_end_ = 0;
};

}  // namespace audiocmd::converter
