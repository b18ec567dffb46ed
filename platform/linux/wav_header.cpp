// SPDX-License-Identifier: MIT
#include "wav_header.h"

namespace audiocmd::platform {

// Caps the sample data at what 32-bit sizes can describe, and builds the header field by field. A
// size must respect the cap before it reaches wav_header, whose RIFF size would otherwise wrap.
std::uint32_t max_wav_data_bytes(const PcmFormat& format) {
  // The RIFF size counts the header after its first 8 bytes, the data and an odd size's pad byte.
  const std::uint32_t limit = 0xFFFFFFFFu - (kWavHeaderSize - 8) - 1;
  // A zero block_align would divide by zero below. With 4-byte frames, the limit 4294967258
  // becomes 4294967256.
  const std::uint32_t frame = format.block_align == 0 ? 1 : format.block_align;
  return limit / frame * frame;
}

std::array<std::uint8_t, kWavHeaderSize> wav_header(const PcmFormat& format, std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderSize> h{};
  std::size_t at = 0;
  // The three writers advance `at` unchecked, so call order is the layout and the calls must total
  // exactly 44 bytes.
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(t[i]);
  };
  // Shifts put the low byte first on any host, as RIFF requires.
  auto u16 = [&](std::uint32_t v) {
    h[at++] = static_cast<std::uint8_t>(v & 0xFF);
    h[at++] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  tag("RIFF");
  // The pad byte counts here but not in the data chunk's own size: 3 data bytes give 40 here and 3
  // there.
  u32(kWavHeaderSize - 8 + data_bytes + (data_bytes & 1));
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(format.format_tag);
  u16(format.channels);
  u32(format.samples_per_sec);
  u32(format.avg_bytes_per_sec);
  u16(format.block_align);
  u16(format.bits_per_sample);
  tag("data");
  u32(data_bytes);
  return h;
}

}  // namespace audiocmd::platform
