// SPDX-License-Identifier: MIT
// The Media Control Interface as the recorder uses it (mciSendCommandA, its messages, flags, records
// and error codes): our own ALSA-backed layer on Linux, the platform's winmm on Windows. This is the
// one place that picks between them.
#pragma once

#if defined(_WIN32)
#include "platform/windows/mci_api.h"
#else
#include "platform/linux/mci_api.h"
#endif

namespace audiocmd::platform {

// The errno value behind the last failure of mciSendCommandA on the calling thread, or 0 when
// there is none. Our Linux layer keeps it beside the MCI code (the code tells the kind of
// failure, the errno the exact one, as the file system or ALSA gave it), and clears it on every
// call. Windows' own MCI has no such detail: there it is ETIMEDOUT for a message that got no
// answer within the command's budget, otherwise 0 and the MCI code alone decides.
int mci_host_error() noexcept;

}  // namespace audiocmd::platform
