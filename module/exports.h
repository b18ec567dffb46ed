// SPDX-License-Identifier: MIT
// The seven functions the module exports. They are plain functions at global scope with C++
// linkage: the host finds them by the export names listed in the command table.
//
// Every entry runs on the caller's thread, returns nothing and throws nothing. Calls from several
// threads are safe: the recorder's three commands and ReceiveCoreDataPtr take one module-wide lock,
// so such a call waits while another runs; WAVTOMP3 takes none, so conversions run side by side and
// never hold up a recorder command. The four command functions report their outcome through the
// platform's last-error channel of the calling thread: errno on POSIX, GetLastError() on Windows;
// 0 means success.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define AUDIOCMD_EXPORT
#else
#define AUDIOCMD_EXPORT __attribute__((visibility("default")))
#endif

// Set-up and tear-down entries. Any thread, any time, any number of times; they do nothing.
AUDIOCMD_EXPORT void Constructor() noexcept;
AUDIOCMD_EXPORT void Destructor() noexcept;

// Stores the host's core-data pointer (null allowed), replacing any earlier one. The module does
// not own it and never reads through it.
AUDIOCMD_EXPORT void ReceiveCoreDataPtr(void* core_data) noexcept;

// RECORDINIT channels, samplesPerSec, bitsPerSample: opens a new recording on the default audio
// input and sets its PCM format. Waits until both are done.
AUDIOCMD_EXPORT void recordinit(int channels, std::uint32_t samples_per_sec, int bits_per_sample) noexcept;

// STARTRECORD: starts capture and returns as soon as it runs; capture goes on in the background.
AUDIOCMD_EXPORT void startrecord() noexcept;

// STOPANDSAVE path: writes everything captured so far to the WAV file at `path`, then closes the
// recording. `path` is borrowed for the call and never written through.
AUDIOCMD_EXPORT void stopandsave(char* path) noexcept;

// WAVTOMP3 source, destination: converts a WAV file to a variable-bitrate MP3 file. Synchronous.
AUDIOCMD_EXPORT void wavtomp3(const char* source, const char* destination) noexcept;
