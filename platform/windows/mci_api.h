// The Media Control Interface as the recorder uses it: on Windows, the platform's own declarations
// (mciSendCommandA, the MCI_* messages, flags and parameter records) from winmm.
#pragma once

#include <windows.h>
// windows.h first: mmsystem.h relies on its types.
#include <mmsystem.h>
