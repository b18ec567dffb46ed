// SPDX-License-Identifier: MIT
// Test fixtures: WAV files of any layout, built byte by byte so that tests can show how a reader copes
// with real-world variants (extensible and RF64 headers, chunks before and after the data, odd chunk
// sizes, bogus data sizes). Samples are given as doubles in [-1, 1], interleaved by frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace audiocmd::test {

enum class SampleEncoding { pcm, ieee_float };

// An extra chunk placed before or after the data chunk; an odd-sized payload gets its pad byte.
struct WavChunk {
  std::string id;  // four characters
  std::vector<std::uint8_t> payload;
};

struct WavLayout {
  SampleEncoding encoding = SampleEncoding::pcm;
  int channels = 2;
  std::uint32_t rate = 44100;
  int bits = 16;                // pcm: 8 (unsigned), 16, 24, 32, 64; float: 32, 64
  std::uint16_t fmt_size = 16;  // 16 or 18 (cbSize = 0); ignored when extensible
  bool extensible = false;      // WAVE_FORMAT_EXTENSIBLE, fmt of 40 bytes, sub-format from `encoding`
  std::optional<std::uint32_t> channel_mask;  // extensible: the speaker mask, instead of FL+FR (FC for mono)
  std::optional<std::uint16_t> format_tag;    // overrides the format tag (e.g. 2 for ADPCM)
  std::optional<std::uint16_t> block_align;   // overrides the computed block alignment
  bool rf64 = false;                          // "RF64" with a ds64 chunk; the 32-bit sizes read 0xFFFFFFFF
  std::vector<WavChunk> before_data;          // between fmt and data
  std::vector<WavChunk> after_data;
  std::optional<std::uint32_t> data_size_field;  // declared data size, instead of the true one
  std::optional<std::uint32_t> riff_size_field;  // declared RIFF size, instead of the true one
  // Bytes after cbSize in fmt (cbSize is their count), for formats that carry an extension;
  // replaces fmt_size's zero padding. Ignored when extensible.
  std::optional<std::vector<std::uint8_t>> fmt_extension;
  std::optional<std::vector<std::uint8_t>> data;  // the data chunk's bytes as given, instead of `samples`
};

// The plain layout of `channels` at `rate` with `bits` per sample in `encoding`; the rest as defaults.
inline WavLayout plain_layout(int channels, std::uint32_t rate, int bits,
                              SampleEncoding encoding = SampleEncoding::pcm) {
  WavLayout l;
  l.encoding = encoding;
  l.channels = channels;
  l.rate = rate;
  l.bits = bits;
  return l;
}

// A LIST chunk of type INFO with one sub-chunk per (id, value), in order: each value as given,
// NUL-terminated, padded to an even size.
WavChunk info_list(const std::vector<std::pair<std::string, std::string>>& values);

// A whole WAV file holding `samples` (interleaved frames) quantised to the layout's format.
std::vector<std::uint8_t> make_wav(const WavLayout& layout, const std::vector<double>& samples);

// The sample bytes alone, as they sit in the data chunk.
std::vector<std::uint8_t> encode_samples(const WavLayout& layout, const std::vector<double>& samples);

// Interleaved sine tones: channel c at freqs[c] Hz, `amplitude` of full scale.
std::vector<double> make_tone(std::size_t frames, std::uint32_t rate, const std::vector<double>& freqs,
                              double amplitude = 0.5);

}  // namespace audiocmd::test
