// SPDX-License-Identifier: MIT
// The text tags of a WAV file's LIST/INFO chunk that an MP3's ID3 tag has room for. Parsing is
// bounded by what was read of the chunk: sizes are clamped to the bytes there, each value ends at
// its first NUL and is cut to a fixed length (at a character boundary when it is UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"

namespace audiocmd::converter {

struct WavInfo {
  static constexpr std::size_t kFieldMax = 250;  // bytes kept of one value, the NUL not counted

  char title[kFieldMax + 1] = {};    // INAM
  char artist[kFieldMax + 1] = {};   // IART
  char album[kFieldMax + 1] = {};    // IPRD
  char comment[kFieldMax + 1] = {};  // ICMT
  char date[kFieldMax + 1] = {};     // ICRD, as written ("2024-05-01", "2024", ...)
  char genre[kFieldMax + 1] = {};    // IGNR
  char track[kFieldMax + 1] = {};    // ITRK ("3" or "3/12")

  bool empty() const {
    return !title[0] && !artist[0] && !album[0] && !comment[0] && !date[0] && !genre[0] && !track[0];
  }
};

// Takes the values of the LIST chunk body `body` (its first `n` bytes: the chunk's type, then its
// sub-chunks) into `info`, when the type is INFO. A value already set stays (the first one wins);
// empty values and sub-chunks of other names are passed over.
void parse_info_list(const std::uint8_t* body, std::size_t n, WavInfo& info);

}  // namespace audiocmd::converter
