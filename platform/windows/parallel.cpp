// SPDX-License-Identifier: MIT
// Windows: the process affinity mask for the CPUs, Win32 threads for the jobs.
#include "platform/parallel.h"

#include <io.h>
#include <windows.h>

namespace audiocmd::platform {
namespace {

// One thread's arguments. The thread reads them through a pointer into run_parallel's stack array,
// so that function must not return before the thread has ended.
struct Start {
  void (*job)(void*, unsigned) noexcept;
  void* context;
  unsigned index;
};

DWORD WINAPI thread_main(LPVOID arg) {
  const Start* s = static_cast<const Start*>(arg);
  s->job(s->context, s->index);
  return 0;
}

}  // namespace

unsigned usable_cpus() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned n = 0;
  // Each pass clears the lowest set bit, so n counts the CPUs the process may use: 1011 becomes
  // 1010, 1000, then 0, giving 3.
  for (; process != 0; process &= process - 1) ++n;
  return n > 0 ? n : 1;
}

bool is_regular_file(std::FILE* file) noexcept {
  if (file == nullptr) return false;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK;
}

void run_parallel(unsigned n, void (*job)(void*, unsigned) noexcept, void* context) noexcept {
  constexpr unsigned kMax = 64;
  Start starts[kMax];
  HANDLE threads[kMax] = {};
  for (unsigned i = 1; i < n && i < kMax; ++i) {
    starts[i] = {job, context, i};
    threads[i] = CreateThread(nullptr, 0, thread_main, &starts[i], 0, nullptr);
  }
  if (n > 0) job(context, 0);
  // Job 0 has run on the caller's thread. An index with no thread, because creation failed or it
  // is 64 or above, runs here instead, so each index below n runs once.
  for (unsigned i = 1; i < n; ++i) {
    if (i < kMax && threads[i] != nullptr) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
    } else {
      job(context, i);
    }
  }
}

}  // namespace audiocmd::platform
