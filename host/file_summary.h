// SPDX-License-Identifier: MIT
// What a WAV file holds, read through the converter's own WavReader (so that cmdhost tells of a
// file what the conversion finds): the one-line description of a file a session writes or reads,
// and, for a file WAVTOMP3 refused, which check refused it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"

namespace cmdhost {

// A WAV file as the reader opens it.
struct WavFacts {
  audiocmd::Error open;  // why the reader refused the header; ok() when it took it
  // The encoding by name ("PCM", "IMA ADPCM", "GSM 6.10"; "format tag 0x1234" for one the
  // converter's table lacks), and for a refused header its format tag; the header's fields as far
  // as the chunk walk read them (nothing when it refused the file as no WAV).
  std::string encoding;
  std::uint16_t tag = 0;
  int channels = 0;  // in the file
  std::uint32_t rate = 0;
  int bits = 0;  // bits a sample in the file; 4 for ADPCM
  std::uint64_t frames = 0;
  bool frames_known = false;
  // Reading the data to its end (read_all only): the first failure, and the frames read before it.
  audiocmd::Error data;
  std::uint64_t frames_before_failure = 0;
};

// Opens `path` with the reader; std::nullopt when it cannot be opened at all. With `read_all` the
// data is read to its end as the conversion reads it.
std::optional<WavFacts> inspect_wav(const std::string& path, bool read_all = false);

// "5.0 s, 2 channels, 44100 Hz, 16-bit PCM".
std::string describe_wav(const WavFacts& facts);

// "5.0 s, 2 channels, 44100 Hz, 16-bit PCM, 861.4 KiB"; what can be told of a file that is no WAV.
std::string wav_summary(const std::string& path);

// "861.4 KiB" for the file's size; "" when it cannot be read.
std::string describe_size(const std::string& path);

// "1:02:03.5" / "3:04.2" / "4.2 s".
std::string describe_duration(double seconds);

// stat() of `path`; std::nullopt when it fails.
std::optional<struct stat> stat_of(const std::string& path);

// Whether a call that ran since `before` was taken left a new WAV file at `path`.
bool new_wav_at(const std::string& path, const std::optional<struct stat>& before);

}  // namespace cmdhost
