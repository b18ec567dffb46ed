// MCI error codes as the module's errno values: the recorder's side of the error channel, shared by
// every platform (the codes come from mci_api.h, ours on Linux, the platform's on Windows).
#pragma once

#include "common/error.h"
#include "platform/mci.h"

namespace audiocmd::recorder {

// The errno value for an MCIERROR (0 for 0).
int errno_from_mci(MCIERROR error);

// fail() with the errno value of `error`; success() when `error` is 0.
Error from_mci(MCIERROR error);

}  // namespace audiocmd::recorder
