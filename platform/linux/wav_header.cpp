// SPDX-License-Identifier: MIT
#include "wav_header.h"

#include <algorithm>

namespace audiocmd::platform {

WavHeader wav_header(const PcmFormat& format, std::uint64_t data_bytes, std::uint64_t data_offset) {
  WavHeader h;
  const bool rf64 = !fits_riff(data_bytes);
  h.size = rf64 ? kRf64HeaderSize : kWavHeaderSize;
  std::size_t at = 0;
  auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) h.bytes[at++] = static_cast<std::uint8_t>(t[i]);
  };
  auto u16 = [&](std::uint32_t v) {
    h.bytes[at++] = static_cast<std::uint8_t>(v & 0xFF);
    h.bytes[at++] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto u64 = [&](std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v));
    u32(static_cast<std::uint32_t>(v >> 32));
  };
  // The RIFF size counts everything after its first 8 bytes: the rest of the header, the data and
  // an odd size's pad byte.
  const std::uint64_t riff_size =
      std::max<std::uint64_t>(data_offset, h.size) - 8 + data_bytes + (data_bytes & 1);
  tag(rf64 ? "RF64" : "RIFF");
  u32(rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff_size));
  tag("WAVE");
  if (rf64) {
    tag("ds64");
    u32(28);
    u64(riff_size);
    u64(data_bytes);
    u64(format.block_align == 0 ? 0 : data_bytes / format.block_align);  // frames
    u32(0);                                                              // no table of other sizes
  }
  tag("fmt ");
  u32(16);
  u16(format.format_tag);
  u16(format.channels);
  u32(format.samples_per_sec);
  u32(format.avg_bytes_per_sec);
  u16(format.block_align);
  u16(format.bits_per_sample);
  tag("data");
  u32(rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data_bytes));
  return h;
}

}  // namespace audiocmd::platform
