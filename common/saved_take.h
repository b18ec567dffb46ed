// SPDX-License-Identifier: MIT
// What a STOPANDSAVE's errno says of the WAV file: the one rule that the recorder's save (which
// picks the errno), cmdhost's take tracking and its rescue (which judge the outcome) share.
#pragma once

#include <cerrno>

namespace audiocmd {

// The errnos of a save that wrote the WAV file all the same, with everything kept, for a take that
// is not whole: audio was lost on the way (EIO), or the capture's spool or the WAV file itself was
// cut by a full disk, a quota or a file size limit (ENOSPC, EDQUOT, EFBIG). 0 is a take saved whole.
// A save that wrote nothing (its own disk full, say) gives these errnos too: only a new WAV file at
// the path tells the two apart.
constexpr bool saved_though_not_whole(int code) {
  return code == EIO || code == ENOSPC || code == EDQUOT || code == EFBIG;
}

}  // namespace audiocmd
