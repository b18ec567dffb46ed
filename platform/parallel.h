// SPDX-License-Identifier: MIT
// Running work on several CPUs: how many the process may use, and a set of jobs run at once, each
// on its own thread. One implementation per platform (platform/<platform>/parallel.cpp).
#pragma once

#include <cstdio>

namespace audiocmd::platform {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usable_cpus() noexcept;

// Whether `file` is a regular file on disk, which another stream opened on the same path can read
// from any position (not a pipe, FIFO or device).
bool is_regular_file(std::FILE* file) noexcept;

// Runs job(context, 0) ... job(context, n - 1) at the same time and returns when all have ended.
// Job 0 runs on the calling thread; a job whose thread cannot be started runs there too, after it.
void run_parallel(unsigned n, void (*job)(void* context, unsigned index) noexcept, void* context) noexcept;

}  // namespace audiocmd::platform
