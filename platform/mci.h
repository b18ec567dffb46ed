// SPDX-License-Identifier: MIT
// The Media Control Interface as the recorder uses it (mciSendCommandA, its messages, flags, records
// and error codes): our own ALSA-backed layer on Linux, the platform's winmm on Windows. This is the
// one place that picks between them.
#pragma once

#include <cstddef>

#include "common/error.h"

#if defined(_WIN32)
#include "platform/windows/mci_api.h"
#else
#include "platform/linux/mci_api.h"
#endif

namespace audiocmd::platform {

// What one message gave: the MCI code it returned (0: success) and, beside it, the failure as the
// layer met it, its errno and the check that failed. Our Linux layer knows that for every failure
// it meets (the code tells the kind of failure, the error the exact one, as the file system or ALSA
// gave it). Windows' own MCI has no such detail: there `error` is ETIMEDOUT for a message that got
// no answer within the command's budget, otherwise empty, and the MCI code alone decides.
struct MciResult {
  MCIERROR code = 0;
  Error error;
};

// The recorder's way to send a message: `message` with `flags` to `device`, its record the `size`
// bytes at `record` (written back with the answer). Any thread, but calls on one device must not
// overlap. Linux: the same dispatch as mciSendCommandA, which bounds its own waits. Windows: on the
// module's MCI thread (mci_thread.cpp).
MciResult send_command(MCIDEVICEID device, UINT message, DWORD flags, void* record,
                       std::size_t size) noexcept;

}  // namespace audiocmd::platform
