// SPDX-License-Identifier: MIT
// MCI error codes as the module's errno values: the recorder's side of the error channel, shared by
// every platform (the codes come from mci_api.h, ours on Linux, the platform's on Windows).
#pragma once

#include "common/error.h"
#include "platform/mci.h"

namespace audiocmd::recorder {

// The errno value for an MCIERROR (0 for 0).
int errno_from_mci(MCIERROR error);

// The result of the mciSendCommandA call that returned `error`, called straight after it on the same
// thread: success() for 0; else the errno value the platform layer kept for the failure
// (platform::mci_host_error()), or, where there is none, the errno value of `error`.
Error from_mci(MCIERROR error);

}  // namespace audiocmd::recorder
