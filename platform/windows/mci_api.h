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

// Called by STOPANDSAVE between a successful save and the close. Wine's waveform recorder can
// fault in its capture callback when a recording is closed right after it was saved (about one
// close in eight, measured); a short pause between the two avoids it (none in 48), and costs a
// real Windows nothing but the pause.
inline void settle_before_close() {
  Sleep(100);
}

}  // namespace audiocmd::platform
