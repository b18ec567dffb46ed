// SPDX-License-Identifier: MIT
// Our own Linux stand-in for the part of the Media Control Interface that the recorder uses: the
// parameter records, the integer types, the message, flag and error constants under their
// published names, and mciSendCommandA. Only the waveform-audio recording device exists behind it
// (capture from ALSA's "default" PCM); see mci_dispatch.cpp for what each message does.
//
// The records keep the published field order. DWORD_PTR and the pointer fields are 8 bytes on a
// 64-bit build, so the records are larger here than their 32-bit Windows sizes (44 bytes for
// MCI_WAVE_SET_PARMS); code that needs room for all of them must use sizeof, not a number.
#pragma once

#include <cstdint>

#include "common/error.h"

using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using DWORD_PTR = std::uintptr_t;
using LPCSTR = const char*;
using MCIDEVICEID = UINT;
using MCIERROR = DWORD;

// Messages.
inline constexpr UINT MCI_OPEN = 0x0803;
inline constexpr UINT MCI_CLOSE = 0x0804;
inline constexpr UINT MCI_STOP = 0x0808;
inline constexpr UINT MCI_SET = 0x080D;
inline constexpr UINT MCI_RECORD = 0x080F;
inline constexpr UINT MCI_SAVE = 0x0813;

// Flags common to every message.
inline constexpr DWORD MCI_NOTIFY = 0x1;
inline constexpr DWORD MCI_WAIT = 0x2;
inline constexpr DWORD MCI_FROM = 0x4;
inline constexpr DWORD MCI_TO = 0x8;

// Flags of single messages.
inline constexpr DWORD MCI_SAVE_FILE = 0x100;
inline constexpr DWORD MCI_OPEN_ELEMENT = 0x200;
inline constexpr DWORD MCI_RECORD_OVERWRITE = 0x200;
inline constexpr DWORD MCI_OPEN_TYPE_ID = 0x1000;
inline constexpr DWORD MCI_OPEN_TYPE = 0x2000;
inline constexpr DWORD MCI_WAVE_SET_FORMATTAG = 0x10000;
inline constexpr DWORD MCI_WAVE_SET_CHANNELS = 0x20000;
inline constexpr DWORD MCI_WAVE_SET_SAMPLESPERSEC = 0x40000;
inline constexpr DWORD MCI_WAVE_SET_AVGBYTESPERSEC = 0x80000;
inline constexpr DWORD MCI_WAVE_SET_BLOCKALIGN = 0x100000;
inline constexpr DWORD MCI_WAVE_SET_BITSPERSAMPLE = 0x200000;

inline constexpr UINT MCI_DEVTYPE_WAVEFORM_AUDIO = 522;
inline constexpr WORD WAVE_FORMAT_PCM = 1;

// Error codes returned by mciSendCommandA (0 = success).
inline constexpr MCIERROR MCIERR_BASE = 256;
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_ID = MCIERR_BASE + 1;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_KEYWORD = MCIERR_BASE + 3;
inline constexpr MCIERROR MCIERR_UNRECOGNIZED_COMMAND = MCIERR_BASE + 5;
inline constexpr MCIERROR MCIERR_HARDWARE = MCIERR_BASE + 6;
inline constexpr MCIERROR MCIERR_INVALID_DEVICE_NAME = MCIERR_BASE + 7;
inline constexpr MCIERROR MCIERR_OUT_OF_MEMORY = MCIERR_BASE + 8;
inline constexpr MCIERROR MCIERR_DEVICE_OPEN = MCIERR_BASE + 9;
inline constexpr MCIERROR MCIERR_CANNOT_LOAD_DRIVER = MCIERR_BASE + 10;
inline constexpr MCIERROR MCIERR_UNSUPPORTED_FUNCTION = MCIERR_BASE + 18;
inline constexpr MCIERROR MCIERR_FILE_NOT_FOUND = MCIERR_BASE + 19;
inline constexpr MCIERROR MCIERR_INTERNAL = MCIERR_BASE + 21;
inline constexpr MCIERROR MCIERR_OUTOFRANGE = MCIERR_BASE + 26;
inline constexpr MCIERROR MCIERR_FLAGS_NOT_COMPATIBLE = MCIERR_BASE + 28;
inline constexpr MCIERROR MCIERR_FILE_NOT_SAVED = MCIERR_BASE + 30;
inline constexpr MCIERROR MCIERR_INVALID_FILE = MCIERR_BASE + 40;
inline constexpr MCIERROR MCIERR_NULL_PARAMETER_BLOCK = MCIERR_BASE + 41;
inline constexpr MCIERROR MCIERR_NONAPPLICABLE_FUNCTION = MCIERR_BASE + 46;
inline constexpr MCIERROR MCIERR_FILENAME_REQUIRED = MCIERR_BASE + 48;
inline constexpr MCIERROR MCIERR_DEVICE_NOT_INSTALLED = MCIERR_BASE + 50;
inline constexpr MCIERROR MCIERR_WAVE_INPUTSINUSE = MCIERR_BASE + 66;
inline constexpr MCIERROR MCIERR_WAVE_INPUTSUNSUITABLE = MCIERR_BASE + 72;
inline constexpr MCIERROR MCIERR_WAVE_SETINPUTUNSUITABLE = MCIERR_BASE + 73;
inline constexpr MCIERROR MCIERR_FILE_WRITE = MCIERR_BASE + 93;

// MCI_OPEN. With MCI_OPEN_TYPE_ID, lpstrDeviceType carries the device type number, not a name.
struct MCI_OPEN_PARMSA {
  DWORD_PTR dwCallback;
  MCIDEVICEID wDeviceID;  // written by the open
  LPCSTR lpstrDeviceType;
  LPCSTR lpstrElementName;
  LPCSTR lpstrAlias;
};

// MCI_SET on a waveform-audio device.
struct MCI_WAVE_SET_PARMS {
  DWORD_PTR dwCallback;
  DWORD dwTimeFormat;
  DWORD dwAudio;
  UINT wInput;
  UINT wOutput;
  WORD wFormatTag;
  WORD wReserved2;
  WORD nChannels;
  WORD wReserved3;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wReserved4;
  WORD wBitsPerSample;
  WORD wReserved5;
};

// MCI_RECORD. Positions in milliseconds.
struct MCI_RECORD_PARMS {
  DWORD_PTR dwCallback;
  DWORD dwFrom;
  DWORD dwTo;
};

// MCI_SAVE.
struct MCI_SAVE_PARMSA {
  DWORD_PTR dwCallback;
  LPCSTR lpfilename;
};

// MCI_CLOSE, MCI_STOP and every message without parameters of its own.
struct MCI_GENERIC_PARMS {
  DWORD_PTR dwCallback;
};

// Sends `message` with `flags` and the record at `params` to device `device` (ignored by MCI_OPEN).
// Any thread, but calls on one device must not overlap. The record is borrowed for the call. Returns
// 0 or an MCIERR_* code. MCI_RECORD returns once capture runs; the others wait.
MCIERROR mciSendCommandA(MCIDEVICEID device, UINT message, DWORD_PTR flags, DWORD_PTR params) noexcept;

namespace audiocmd::platform {

// Called by STOPANDSAVE before the save. Our layer's save opens the destination before anything
// else and keeps the recording whatever makes it fail, so it needs no check first.
inline Error check_save_destination(const char*) {
  return success();
}

// Called at the start of each recorder command: the waits our layer makes for the audio server
// through the command's messages share one budget of 1.5 s in all.
void begin_command() noexcept;

// Called before every close of a recording that may have been capturing. Our layer's stop and close
// wait for the capture threads themselves: no pause is needed.
inline void settle_before_close() {}

// Called by the module's Destructor after the close of the recording still open: waits for the
// closes our layer finishes on threads of its own after MCI_CLOSE has returned (each bounded by
// 1.5 s), so that nothing of them is left for the unload, where a wait cannot be bounded.
void finish_closing() noexcept;

}  // namespace audiocmd::platform
