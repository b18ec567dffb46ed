// SPDX-License-Identifier: MIT
#include "converter/wav_info.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace audiocmd::converter {
namespace {

// Where a cut of `s` (a valid UTF-8 string of at least `n` bytes) at `n` bytes or fewer leaves
// whole characters: not on a continuation byte.
std::size_t utf8_boundary(const std::uint8_t* s, std::size_t n) {
  while (n > 0 && (s[n] & 0xC0) == 0x80) --n;
  return n;
}

bool valid_utf8(const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t c = s[i];
    const std::size_t len = c < 0x80             ? 1
                            : (c & 0xE0) == 0xC0 ? 2
                            : (c & 0xF0) == 0xE0 ? 3
                            : (c & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (len == 0 || len > n - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Copies a value into an empty field: up to its first NUL, without trailing spaces (some writers
// pad to an even or fixed length), cut to kFieldMax bytes.
void take(const std::uint8_t* value, std::size_t n, char (&field)[WavInfo::kFieldMax + 1]) {
  if (field[0] != '\0') return;
  if (const void* nul = std::memchr(value, '\0', n))
    n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - value);
  while (n > 0 && value[n - 1] == ' ') --n;
  if (n > WavInfo::kFieldMax) {
    const bool utf8 = valid_utf8(value, n);
    n = WavInfo::kFieldMax;
    if (utf8) n = utf8_boundary(value, n);
  }
  std::memcpy(field, value, n);
  field[n] = '\0';
}

}  // namespace

void parse_info_list(const std::uint8_t* body, std::size_t n, WavInfo& info) {
  if (n < 4 || std::memcmp(body, "INFO", 4) != 0) return;
  const struct {
    char id[5];
    char (&field)[WavInfo::kFieldMax + 1];
  } fields[] = {
      {"INAM", info.title}, {"IART", info.artist}, {"IPRD", info.album}, {"ICMT", info.comment},
      {"ICRD", info.date},  {"IGNR", info.genre},  {"ITRK", info.track},
  };
  std::size_t at = 4;
  while (n - at >= 8) {
    const std::uint8_t* head = body + at;
    const std::uint64_t size =
        head[4] | head[5] << 8 | head[6] << 16 | static_cast<std::uint64_t>(head[7]) << 24;
    at += 8;
    const std::size_t there =
        static_cast<std::size_t>(size < n - at ? size : n - at);  // clamped to what was read
    for (const auto& f : fields) {
      if (std::memcmp(head, f.id, 4) == 0) take(body + at, there, f.field);
    }
    const std::uint64_t next = size + (size & 1);  // sub-chunks are padded to an even size
    if (next >= n - at) break;
    at += static_cast<std::size_t>(next);
  }
}

}  // namespace audiocmd::converter
