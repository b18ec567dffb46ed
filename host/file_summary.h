// SPDX-License-Identifier: MIT
// One-line descriptions of the files a session writes, for the summary after a save or a conversion:
// length and format from a WAV file's header, and the size of the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cmdhost {

struct WavInfo {
  std::uint16_t format = 0;  // 1 integer PCM, 3 IEEE float (WAVE_FORMAT_EXTENSIBLE resolved)
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint16_t block_align = 0;
  std::uint64_t data_bytes = 0;  // as the header gives it, bounded by the file's size
};

// The `fmt ` and `data` chunks of a RIFF/WAVE file; std::nullopt when it is not one.
std::optional<WavInfo> read_wav_info(const std::string& path);

// "5.0 s, 2 channels, 44100 Hz, 16-bit PCM".
std::string describe_wav(const WavInfo& info);

// "861.4 KiB" for the file's size; "" when it cannot be read.
std::string describe_size(const std::string& path);

// "5.0 s, 2 channels, 44100 Hz, 16-bit PCM, 861.4 KiB"; what can be told of a file that is no WAV.
std::string wav_summary(const std::string& path);

// stat() of `path`; std::nullopt when it fails.
std::optional<struct stat> stat_of(const std::string& path);

// Whether a call that ran since `before` was taken left a new WAV file at `path`.
bool new_wav_at(const std::string& path, const std::optional<struct stat>& before);

// "1:02:03.5" / "3:04.2" / "4.2 s".
std::string describe_duration(double seconds);

}  // namespace cmdhost
