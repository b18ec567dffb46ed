// SPDX-License-Identifier: MIT
// Windows' MCI reports its own codes only: no errno lies behind them (see platform/mci.h).
#include "platform/mci.h"

int audiocmd::platform::mci_host_error() noexcept {
  return 0;
}
