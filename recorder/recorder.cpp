// SPDX-License-Identifier: MIT
// The recorder's module-wide state and its three commands, sent to one waveform-audio device
// through mciSendCommandA. Portable: the same source builds against our Linux layer and against
// the platform's own Media Control Interface on Windows.
#include "recorder/recorder.h"

#include <cerrno>
#include <cstring>

#include "common/recording_format.h"
#include "platform/mci.h"
#include "recorder/mci_errors.h"

namespace audiocmd::recorder {
namespace {

// The one parameter record of every command, seen in turn as each message's record.
union RecordParamsRecord {
  MCI_OPEN_PARMSA open;
  MCI_WAVE_SET_PARMS set;
  MCI_RECORD_PARMS record;
  MCI_SAVE_PARMSA save;
  MCI_GENERIC_PARMS generic;
};
static_assert(sizeof(RecordParamsRecord) == sizeof(MCI_WAVE_SET_PARMS), "the set record is the largest");
static_assert(sizeof(RecordParamsRecord) <= 64, "the MCI thread copies records of up to 64 bytes");

constexpr DWORD kOpenFlags = MCI_OPEN_TYPE | MCI_OPEN_TYPE_ID | MCI_OPEN_ELEMENT | MCI_WAIT;
constexpr DWORD kSetFlags = MCI_WAIT | MCI_WAVE_SET_FORMATTAG | MCI_WAVE_SET_CHANNELS |
                            MCI_WAVE_SET_SAMPLESPERSEC | MCI_WAVE_SET_AVGBYTESPERSEC |
                            MCI_WAVE_SET_BLOCKALIGN | MCI_WAVE_SET_BITSPERSAMPLE;
constexpr DWORD kRecordFlags = MCI_FROM | MCI_TO | MCI_RECORD_OVERWRITE;
constexpr DWORD kSaveFlags = MCI_SAVE_FILE | MCI_WAIT;
constexpr DWORD kCloseFlags = MCI_WAIT;
static_assert(kOpenFlags == 0x3202 && kSetFlags == 0x3F0002 && kRecordFlags == 0x20C && kSaveFlags == 0x102 &&
              kCloseFlags == 0x2);

// Capture of a recording that is never saved or closed ends by itself after this many milliseconds.
constexpr DWORD kEndPosition = 100000000;

// The device of the last RECORDINIT that succeeded. Set only by record_init, never cleared.
MCIDEVICEID RecordDeviceID = 0;
RecordParamsRecord RecordParams;
// Whether RecordDeviceID names a device this module opened and has not closed.
bool RecordDeviceOpen = false;

// Sends `message` to `device` with RecordParams as its record.
platform::MciResult send(MCIDEVICEID device, UINT message, DWORD flags) {
  return platform::send_command(device, message, flags, &RecordParams, sizeof RecordParams);
}

// Which formats are refused before the device is touched: common/recording_format.h. Which of the
// rest the input can deliver is the device's matter; nothing else reaches it (Windows' recorder,
// as Wine has it, divides by zero at 0 channels, waits forever at rate 0, writes at 12 bits a
// header that no reader takes, and crashes below 3 bytes a second, which leave its capture buffers
// empty).

Error close_device() {
  const Error error = from_mci(send(RecordDeviceID, MCI_CLOSE, kCloseFlags));
  RecordDeviceOpen = false;
  return error;
}

// Opens a new recording and sets its format. 0 and its ID, or the failure (nothing left open).
Error open_recording(int channels, std::uint32_t samples_per_sec, int bits_per_sample, MCIDEVICEID& id) {
  RecordParams.open.lpstrDeviceType =
      reinterpret_cast<LPCSTR>(static_cast<DWORD_PTR>(MCI_DEVTYPE_WAVEFORM_AUDIO));
  RecordParams.open.lpstrElementName = "";
  if (const Error opened = from_mci(send(0, MCI_OPEN, kOpenFlags)); !opened.ok()) return opened;
  id = RecordParams.open.wDeviceID;

  std::memset(&RecordParams, 0, sizeof RecordParams);
  MCI_WAVE_SET_PARMS& set = RecordParams.set;
  const auto channels16 = static_cast<WORD>(channels);
  const auto bits16 = static_cast<WORD>(bits_per_sample);
  set.wFormatTag = WAVE_FORMAT_PCM;
  set.nChannels = channels16;
  set.nSamplesPerSec = samples_per_sec;
  set.wBitsPerSample = bits16;
  set.nBlockAlign = static_cast<WORD>(bits16 / 8 * channels16);
  set.nAvgBytesPerSec = static_cast<DWORD>(std::uint32_t{set.nBlockAlign} * samples_per_sec);
  if (const Error refused = from_mci(send(id, MCI_SET, kSetFlags)); !refused.ok()) {
    send(id, MCI_CLOSE, kCloseFlags);
    return refused;
  }
  return success();
}

// Stops and closes the recording an earlier RECORDINIT opened; its capture is discarded. It is
// stopped before the close, with the same pause as after a save: a device closed while its capture
// winds down can fault (Wine's). A stop with no answer within the command's budget (ETIMEDOUT)
// leaves it open, its capture stopped there, for a save once the input answers again.
Error close_earlier_recording() {
  if (!RecordDeviceOpen) return success();
  if (const Error stopped = from_mci(send(RecordDeviceID, MCI_STOP, MCI_WAIT)); stopped.code == ETIMEDOUT) {
    return stopped;
  }
  platform::settle_before_close();
  close_device();
  return success();
}

}  // namespace

Error record_init(int channels, std::uint32_t samples_per_sec, int bits_per_sample) {
  // An impossible format is refused before anything is sent: an earlier recording stays as it was.
  if (const Error refused = check_recording_format(channels, samples_per_sec, bits_per_sample); !refused.ok())
    return refused;
  platform::begin_command();

  // The new recording is opened and set up beside the earlier one, which is closed only once the
  // new one stands: a RECORDINIT that fails leaves the earlier recording as it was, still capturing
  // if it was. An input that takes one stream at a time (Windows' own MCI; a sound card opened
  // directly) refuses the new one as busy while the earlier one holds it: that one is closed
  // first, as the new recording replaces it, and the new one opened again.
  // An earlier recording whose stop gets no answer in time is kept, and the command fails with
  // ETIMEDOUT: that errno always means the earlier recording is still there to be saved.
  MCIDEVICEID id = 0;
  Error opened = open_recording(channels, samples_per_sec, bits_per_sample, id);
  if (opened.code == EBUSY && RecordDeviceOpen) {
    if (const Error closed = close_earlier_recording(); !closed.ok()) return closed;
    opened = open_recording(channels, samples_per_sec, bits_per_sample, id);
    // The earlier recording is gone now: a timeout here must not read as one that kept it.
    if (opened.code == ETIMEDOUT) opened = fail(EIO);
  }
  if (!opened.ok()) return opened;
  if (const Error closed = close_earlier_recording(); !closed.ok()) {
    send(id, MCI_CLOSE, kCloseFlags);
    return closed;
  }
  RecordDeviceID = id;
  RecordDeviceOpen = true;
  return success();
}

Error start_record() {
  if (!RecordDeviceOpen) return fail(EBADF);  // no recording is open (RECORDINIT first)
  platform::begin_command();
  RecordParams.record.dwFrom = 0;
  RecordParams.record.dwTo = kEndPosition;
  return from_mci(send(RecordDeviceID, MCI_RECORD, kRecordFlags));
}

void close_recording() {
  platform::begin_command();
  if (RecordDeviceOpen) {
    send(RecordDeviceID, MCI_STOP, MCI_WAIT);
    platform::settle_before_close();
    close_device();
  }
  platform::finish_closing();
}

Error stop_and_save(const char* path) {
  if (!RecordDeviceOpen) return fail(EBADF);  // no recording is open (RECORDINIT first)
  platform::begin_command();
  // A destination the platform finds unwritable beforehand is refused as a failed save is, before
  // the device can lose the recording over it (Wine's does).
  if (const Error checked = platform::check_save_destination(path); !checked.ok()) {
    send(RecordDeviceID, MCI_STOP, MCI_WAIT);
    return checked;
  }
  RecordParams.save.lpfilename = path;
  // A failed save keeps the device open with its recording, so that a save to another path can
  // still rescue it; capture stops there, so that rescue holds what was recorded until now.
  if (const Error saved = from_mci(send(RecordDeviceID, MCI_SAVE, kSaveFlags)); !saved.ok()) {
    send(RecordDeviceID, MCI_STOP, MCI_WAIT);
    return saved;
  }
  platform::settle_before_close();
  return close_device();
}

}  // namespace audiocmd::recorder
