// SPDX-License-Identifier: MIT
// The module-load notification. Called by the loader on every process and thread attach and
// detach, under the loader lock: it reports success and does nothing else.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) noexcept {
  return TRUE;
}
