// The Media Control Interface as the recorder uses it: on Windows, the platform's own declarations
// (mciSendCommandA, the MCI_* messages, flags and parameter records) from winmm.
#pragma once

#include <windows.h>
// windows.h first: mmsystem.h relies on its types.
#include <mmsystem.h>

namespace audiocmd::platform {

// Called by STOPANDSAVE between a successful save and the close. Wine's waveform recorder can
// fault in its capture callback when a recording is closed right after it was saved (about one
// close in eight, measured); a short pause between the two avoids it (none in 48), and costs a
// real Windows nothing but the pause.
inline void settle_before_close() {
  Sleep(100);
}

}  // namespace audiocmd::platform
