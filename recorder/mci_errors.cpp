// SPDX-License-Identifier: MIT
#include "recorder/mci_errors.h"

#include <cerrno>

namespace audiocmd::recorder {

Error error_from_mci(MCIERROR error) {
  switch (error) {
    case 0:
      return success();
    case MCIERR_INVALID_DEVICE_ID:
      return fail(EBADF, "the MCI device is not open (MCIERR_INVALID_DEVICE_ID)");
    case MCIERR_UNRECOGNIZED_COMMAND:
      return fail(ENOSYS, "the MCI device does not know the message (MCIERR_UNRECOGNIZED_COMMAND)");
    case MCIERR_UNSUPPORTED_FUNCTION:
      return fail(ENOTSUP, "the MCI device does not offer this (MCIERR_UNSUPPORTED_FUNCTION)");
    case MCIERR_UNRECOGNIZED_KEYWORD:
    case MCIERR_FLAGS_NOT_COMPATIBLE:
    case MCIERR_NULL_PARAMETER_BLOCK:
      return fail(EINVAL, "the MCI device refused the message's flags or record");
    case MCIERR_OUTOFRANGE:
    case MCIERR_WAVE_SETINPUTUNSUITABLE:
      return fail(EINVAL, "the MCI device refused the format (MCIERR_WAVE_SETINPUTUNSUITABLE)");
    case MCIERR_INVALID_FILE:
    case MCIERR_FILENAME_REQUIRED:
      return fail(EINVAL, "the MCI device refused the file name");
    case MCIERR_OUT_OF_MEMORY:
      return fail(ENOMEM, "the MCI device is out of memory");
    case MCIERR_DEVICE_OPEN:
    case MCIERR_WAVE_INPUTSINUSE:
    case MCIERR_NONAPPLICABLE_FUNCTION:
      return fail(EBUSY, "the audio input is in use (MCIERR_WAVE_INPUTSINUSE)");
    case MCIERR_INVALID_DEVICE_NAME:
    case MCIERR_CANNOT_LOAD_DRIVER:
    case MCIERR_DEVICE_NOT_INSTALLED:
    case MCIERR_WAVE_INPUTSUNSUITABLE:
      return fail(ENODEV, "no waveform-audio input can be opened (MCIERR_WAVE_INPUTSUNSUITABLE)");
    case MCIERR_FILE_NOT_FOUND:
      return fail(ENOENT, "the MCI device cannot find the file's folder (MCIERR_FILE_NOT_FOUND)");
    case MCIERR_FILE_NOT_SAVED:
      return fail(EACCES, "the MCI device cannot write the file (MCIERR_FILE_NOT_SAVED)");
    default:
      // MCIERR_HARDWARE, MCIERR_FILE_WRITE, MCIERR_FILE_READ, driver faults
      return fail(EIO, "the MCI device failed (a hardware or file error)");
  }
}

Error from_mci(const platform::MciResult& result) {
  if (result.code == 0) return success();
  if (!result.error.ok()) return result.error;
  return error_from_mci(result.code);
}

}  // namespace audiocmd::recorder
