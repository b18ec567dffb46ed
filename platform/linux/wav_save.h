// SPDX-License-Identifier: MIT
// Writing a recording out: the WAV file of the first bytes of a capture's spool, made so that it
// only appears at its path complete (platform/output_file.h).
#pragma once

#include <cstdint>

#include "pcm_format.h"
#include "spool_file.h"

namespace audiocmd::platform {

// Writes to `path` the header for `data_bytes` bytes in `format`, those bytes read from the start
// of `spool`'s audio, and the pad byte an odd size takes. `data_bytes` must lie in what the spool
// holds and not exceed max_wav_data_bytes(format). With `may_publish` (nothing writes to the spool
// any more) a spool on the destination's file system becomes the file itself, its audio never
// copied; otherwise, or where that fails, the audio is copied. Returns 0, or the errno value of
// the first failure (then no file is left at `path`, and an existing one keeps its content).
int save_wav(const char* path, const PcmFormat& format, SpoolFile& spool, std::uint32_t data_bytes,
             bool may_publish) noexcept;

}  // namespace audiocmd::platform
