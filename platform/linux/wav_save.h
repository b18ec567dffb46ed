// SPDX-License-Identifier: MIT
// Writing a recording out: the WAV file of the first bytes of a capture's spool, made so that it
// only appears at its path complete (platform/output_file.h).
#pragma once

#include <cstdint>

#include "common/error.h"
#include "pcm_format.h"
#include "platform/output_file.h"
#include "spool_file.h"

namespace audiocmd::platform {

// The most sample data of `format` that a WAV file written to `out` may hold under the calling
// process's file size limit (RLIMIT_FSIZE), in whole frames, the header and an odd size's pad byte
// counted: `data_bytes`, or less when the limit is lower. A destination written in place (a FIFO,
// a device) has no such limit.
std::uint64_t fitting_data_bytes(const OutputFile& out, const PcmFormat& format, std::uint64_t data_bytes);

// Writes to `out` (open) the header for `data_bytes` bytes in `format`, those bytes read from the
// start of `spool`'s audio, and the pad byte an odd size takes, then commits it. `data_bytes` must
// lie in what the spool holds. With `may_publish` (nothing writes to the spool any more) a spool on
// the destination's file system becomes the file itself, its audio never copied (an RF64 header
// only where the file system can make room for it: SpoolFile::finish_as_wav); otherwise, or where
// that fails, the audio is copied. On failure no file is left at the path, and an existing one keeps its
// content.
Error write_wav(OutputFile& out, const PcmFormat& format, SpoolFile& spool, std::uint64_t data_bytes,
                bool may_publish) noexcept;

}  // namespace audiocmd::platform
