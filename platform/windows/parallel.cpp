// SPDX-License-Identifier: MIT
// Windows: the process affinity mask for the CPUs; Win32 threads, slim reader/writer locks and
// condition variables.
#include "platform/parallel.h"

#include <io.h>
#include <windows.h>

#include <new>

namespace audiocmd::platform {
namespace {

static_assert(sizeof(SRWLOCK) <= 64 && sizeof(CONDITION_VARIABLE) <= 64);

SRWLOCK* native(unsigned char* storage) {
  return std::launder(reinterpret_cast<SRWLOCK*>(storage));
}

CONDITION_VARIABLE* native_cond(unsigned char* storage) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}

struct Start {
  Thread::Main run;
  void* argument;
};

DWORD WINAPI thread_body(LPVOID arg) {
  const Start start = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  start.run(start.argument);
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

Mutex::Mutex() noexcept {
  InitializeSRWLock(new (native_) SRWLOCK);
}
Mutex::~Mutex() = default;
void Mutex::lock() noexcept {
  AcquireSRWLockExclusive(native(native_));
}
void Mutex::unlock() noexcept {
  ReleaseSRWLockExclusive(native(native_));
}

Condition::Condition() noexcept {
  InitializeConditionVariable(new (native_) CONDITION_VARIABLE);
}
Condition::~Condition() = default;
void Condition::wait(Mutex& locked) noexcept {
  SleepConditionVariableSRW(native_cond(native_), native(locked.native_), INFINITE, 0);
}
void Condition::notify_all() noexcept {
  WakeAllConditionVariable(native_cond(native_));
}

bool Thread::start(Main run, void* argument) noexcept {
  auto* start = new (std::nothrow) Start{run, argument};
  if (start == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, thread_body, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  handle_ = reinterpret_cast<std::uintptr_t>(thread);
  return true;
}

void Thread::join() noexcept {
  if (handle_ == 0) return;
  const auto thread = reinterpret_cast<HANDLE>(handle_);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  handle_ = 0;
}

}  // namespace audiocmd::platform
