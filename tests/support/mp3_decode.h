// SPDX-License-Identifier: MIT
// Decodes an MP3 file with libmpg123, gapless (the encoder's delay and padding, read from its tag
// frame, are cut), to interleaved float samples in [-1, 1].
#pragma once

#include <string>
#include <vector>

namespace audiocmd::test {

struct DecodedAudio {
  std::vector<float> samples;  // interleaved by frame
  long rate = 0;
  int channels = 0;
  std::string error;  // empty on success

  std::size_t frames() const {
    return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
  }
};

DecodedAudio decode_mp3(const std::string& path);

}  // namespace audiocmd::test
