// SPDX-License-Identifier: MIT
// MCI error codes as the module's errno values: the recorder's side of the error channel, shared by
// every platform (the codes come from mci_api.h, ours on Linux, the platform's on Windows).
#pragma once

#include "common/error.h"
#include "platform/mci.h"

namespace audiocmd::recorder {

// The errno value for an MCIERROR (0 for 0), with a reason naming the MCI code.
Error error_from_mci(MCIERROR error);

// The outcome of a message: success() for code 0; else the error the platform layer kept beside
// the code, or, where it kept none, error_from_mci(code).
Error from_mci(const platform::MciResult& result);

}  // namespace audiocmd::recorder
