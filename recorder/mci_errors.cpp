// SPDX-License-Identifier: MIT
#include "recorder/mci_errors.h"

#include <cerrno>

namespace audiocmd::recorder {

int errno_from_mci(MCIERROR error) {
  switch (error) {
    case 0:
      return 0;
    case MCIERR_INVALID_DEVICE_ID:
      return EBADF;
    case MCIERR_UNRECOGNIZED_COMMAND:
      return ENOSYS;
    case MCIERR_UNSUPPORTED_FUNCTION:
      return ENOTSUP;
    case MCIERR_UNRECOGNIZED_KEYWORD:
    case MCIERR_FLAGS_NOT_COMPATIBLE:
    case MCIERR_OUTOFRANGE:
    case MCIERR_WAVE_SETINPUTUNSUITABLE:
    case MCIERR_INVALID_FILE:
    case MCIERR_FILENAME_REQUIRED:
    case MCIERR_NULL_PARAMETER_BLOCK:
      return EINVAL;
    case MCIERR_OUT_OF_MEMORY:
      return ENOMEM;
    // record_init answers EBUSY by closing the earlier recording and opening again, so a code
    // moved into or out of this group changes when that recording is given up.
    case MCIERR_DEVICE_OPEN:
    case MCIERR_WAVE_INPUTSINUSE:
    case MCIERR_NONAPPLICABLE_FUNCTION:
      return EBUSY;
    case MCIERR_INVALID_DEVICE_NAME:
    case MCIERR_CANNOT_LOAD_DRIVER:
    case MCIERR_DEVICE_NOT_INSTALLED:
    case MCIERR_WAVE_INPUTSUNSUITABLE:
      return ENODEV;
    case MCIERR_FILE_NOT_FOUND:
      return ENOENT;
    case MCIERR_FILE_NOT_SAVED:
      return EACCES;
    default:
      return EIO;  // MCIERR_HARDWARE, MCIERR_FILE_WRITE, MCIERR_FILE_READ, driver faults
  }
}

Error from_mci(MCIERROR error) {
  if (error == 0) return success();
  // The host's errno goes first because it can say what no MCI code maps to above: ETIMEDOUT, on
  // which record_init and close_earlier_recording decide whether the earlier recording is kept,
  // can only come from this line.
  if (const int host = platform::mci_host_error(); host != 0) return fail(host);
  return fail(errno_from_mci(error));
}

}  // namespace audiocmd::recorder
