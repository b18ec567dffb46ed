// SPDX-License-Identifier: MIT
// What the WAV reader reads: the encodings by name (and why the others are refused), and the check
// of a format chunk that decides how its samples are handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "converter/adpcm_ms.h"
#include "converter/riff.h"

namespace audiocmd::converter {

// How the samples come out of the reader (not how the file stores them).
enum class SampleType {
  int16,    // 16-bit PCM, as stored
  int32,    // 8-, 24-, 32- and 64-bit PCM, scaled to the full 32-bit range
  float32,  // IEEE float, full scale +-1; also every file of more than 2 channels, mixed to stereo
  float64,  // IEEE double, full scale +-1
};

// How the file stores them. A-law, mu-law and both ADPCMs come out as 16-bit PCM.
enum class Encoding { pcm, ieee_float, a_law, mu_law, ima_adpcm, ms_adpcm };

struct WavFormat {
  SampleType type = SampleType::int16;
  Encoding encoding = Encoding::pcm;
  int channels = 0;                   // handed out: 1 or 2 (more in the file are mixed to 2)
  std::uint32_t rate = 0;             // frames per second
  std::uint16_t block_align = 0;      // bytes per frame in the file; ADPCM: bytes per block
  std::uint16_t container_bytes = 0;  // bytes per sample value in the file; 0 for ADPCM
  std::uint32_t block_frames = 0;     // ADPCM: frames per block
  int file_channels = 0;              // channels in the file
  // The speakers of the file's channels, one bit each in WAVE_FORMAT_EXTENSIBLE's order: its
  // channel mask, or for a plain header (or a mask of 0) the layout ffmpeg takes for that many
  // channels (3: FL FR LFE, 4: FL FR FC BC, 5: FL FR FC BL BR, 6: 5.1, 7: 6.1, 8: 7.1), past 8
  // the first file_channels positions.
  std::uint32_t channel_mask = 0;
  // The file named its speakers (a mask other than 0). Where it did not, no channel is taken for
  // the LFE, which the mixdown would leave out: the LFE position of the default layout is heard.
  bool mask_named = false;
  bool big_endian = false;  // RIFX: multi-byte samples are big-endian
};

// One entry of the table of encodings the reader knows.
struct EncodingEntry {
  std::uint16_t tag;  // WAV format tag (an extensible chunk's sub-format)
  const char* name;   // as a person knows it: "IMA ADPCM", "GSM 6.10"
  bool read;          // the reader decodes it
  const char* what;   // what of it is read, or why it is refused
};

// Every encoding the reader reads, and the common ones it refuses.
inline constexpr EncodingEntry kEncodings[] = {
    {0x0001, "PCM", true, "integer PCM of 8 (unsigned), 16, 24, 32 and 64 bits"},
    {0x0003, "IEEE float", true, "32 and 64 bits"},
    {0x0006, "A-law", true, "G.711, 8 bits"},
    {0x0007, "mu-law", true, "G.711, 8 bits"},
    {0x0011, "IMA ADPCM", true, "4 bits, 1 or 2 channels"},
    {0x0002, "MS ADPCM", true, "4 bits, 1 or 2 channels"},
    {0x0031, "GSM 6.10", false, "a speech codec this reader does not decode"},
    {0x0050, "MPEG audio", false, "MPEG data in a WAV file: not decoded"},
    {0x0055, "MP3", false, "MP3 data in a WAV file: not decoded"},
    {0x00FF, "AAC", false, "a compressed codec this reader does not decode"},
    {0x0161, "Windows Media Audio", false, "a compressed codec this reader does not decode"},
};

// The entry of format tag `tag`, or null when the table does not have it.
const EncodingEntry* find_encoding(std::uint16_t tag);
// The name of a format tag, or null for one the table does not have.
const char* encoding_name(std::uint16_t tag);
const char* encoding_name(Encoding encoding);

// Checks a format chunk and works out how its samples are handed out; for MS ADPCM also its
// predictor table. EINVAL for a malformed chunk, ENOTSUP for an encoding or shape not read; each
// with its reason.
Error parse_format(const riff::FormatChunk& fmt, bool big_endian, WavFormat& out,
                   ms::Coefficients* predictors, std::size_t& predictor_count);

}  // namespace audiocmd::converter
