// SPDX-License-Identifier: MIT
// The seven functions the module exports. They are plain functions at global scope with C++
// linkage: the host finds them by the export names listed in the command table. What each does, on
// which thread, under which lock and what it reports is written for host programs in
// module/audiocmd.h.in (installed as audiocmd.h); the four commands publish their outcome through
// the platform's last-error channel of the calling thread (common/error_channel.h).
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define AUDIOCMD_EXPORT
#else
#define AUDIOCMD_EXPORT __attribute__((visibility("default")))
#endif

// Set-up and tear-down entries: they do nothing.
AUDIOCMD_EXPORT void Constructor() noexcept;
AUDIOCMD_EXPORT void Destructor() noexcept;

// Stores the host's core-data pointer; never reads through it.
AUDIOCMD_EXPORT void ReceiveCoreDataPtr(void* core_data) noexcept;

// RECORDINIT channels, samplesPerSec, bitsPerSample.
AUDIOCMD_EXPORT void recordinit(int channels, std::uint32_t samples_per_sec, int bits_per_sample) noexcept;

// STARTRECORD.
AUDIOCMD_EXPORT void startrecord() noexcept;

// STOPANDSAVE path. `path` is borrowed for the call and never written through.
AUDIOCMD_EXPORT void stopandsave(char* path) noexcept;

// WAVTOMP3 source, destination.
AUDIOCMD_EXPORT void wavtomp3(const char* source, const char* destination) noexcept;
