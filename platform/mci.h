// The Media Control Interface as the recorder uses it (mciSendCommandA, its messages, flags, records
// and error codes): our own ALSA-backed layer on Linux, the platform's winmm on Windows. This is the
// one place that picks between them.
#pragma once

#if defined(_WIN32)
#include "platform/windows/mci_api.h"
#else
#include "platform/linux/mci_api.h"
#endif
