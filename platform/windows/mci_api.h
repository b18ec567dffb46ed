// SPDX-License-Identifier: MIT
// The Media Control Interface as the recorder uses it: on Windows, the platform's own declarations
// (mciSendCommandA, the MCI_* messages, flags and parameter records) from winmm.
#pragma once

#include <windows.h>
// windows.h first: mmsystem.h relies on its types.
#include <mmsystem.h>

#include "common/error.h"

namespace audiocmd::platform {

// Called by STOPANDSAVE before the save: whether a file can be created at `path`, tried by
// creating it (an existing file is opened for writing and left as it is; a new one is removed
// again). Wine's recorder, once a save has failed, has lost its recording: it closes its own
// temporary file, its move to the destination fails unreported, and it then takes the failed
// path for its file, so every later save fails too. A destination refused here never reaches it,
// and the recording stays whole for a save to another path. Failures: the errno of the Win32
// error (ENOENT for a missing folder, EACCES for a folder or a read-only file, ...).
Error check_save_destination(const char* path);

// Called at the start of each recorder command: the answers to its messages are waited for until
// 1.5 s from now in all (mci_thread.cpp).
void begin_command() noexcept;

// Called before every close of a recording that may have been capturing: after a successful save,
// and after the stop that RECORDINIT sends to a recording it replaces. Wine's recorder reports its
// capture stopped as soon as its capture thread has left its loop, before that thread has reset and
// closed its input; a close straight away frees the device under the thread, which then faults.
// Measured under Wine 8 (save, close, six recordings a process): without the pause 2 to 8 processes
// in 8 ended in a page fault, and RECORDINIT while capturing crashed 7 runs in 8; with it, none in
// 11 processes (66 closes) and none in 8 runs. It costs a real Windows nothing but the pause.
inline void settle_before_close() {
  Sleep(100);
}

// Called by the module's Destructor after the close of the recording still open. Windows' MCI
// closes within the message: nothing is left to wait for.
inline void finish_closing() noexcept {}

}  // namespace audiocmd::platform
