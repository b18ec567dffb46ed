// SPDX-License-Identifier: MIT
// Running work on several CPUs: how many the process may use, and the few threading primitives the
// converter's encoder threads are scheduled with (a lock, a condition to wait on under it, and a
// thread that is started and joined). One implementation per platform
// (platform/<platform>/parallel.cpp): POSIX threads on Linux, Win32 threads on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace audiocmd::platform {

// The CPUs the calling thread may run on (its affinity mask; on Windows the process's), at least 1.
unsigned usable_cpus() noexcept;

// Whether `file` is a regular file on disk, which another stream opened on the same path can read
// from any position (not a pipe, FIFO or device).
bool is_regular_file(std::FILE* file) noexcept;

// A mutual-exclusion lock that is not recursive. Neither copied nor moved.
class Mutex {
 public:
  Mutex() noexcept;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  friend class Condition;
  alignas(16) unsigned char native_[64];  // pthread_mutex_t, or SRWLOCK
};

// Waits under a Mutex until woken (or spuriously: callers check their condition in a loop).
class Condition {
 public:
  Condition() noexcept;
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  void wait(Mutex& locked) noexcept;  // `locked` held by the caller, released while waiting
  void notify_all() noexcept;

 private:
  alignas(16) unsigned char native_[64];  // pthread_cond_t, or CONDITION_VARIABLE
};

// A thread of the process's default stack size, running `run(argument)`; joined before it is
// dropped.
class Thread {
 public:
  using Main = void (*)(void* argument) noexcept;
  // False when the system refuses a new thread.
  bool start(Main run, void* argument) noexcept;
  // Waits for the thread's end; nothing when none was started.
  void join() noexcept;
  bool started() const { return handle_ != 0; }

 private:
  std::uintptr_t handle_ = 0;  // pthread_t, or the thread's HANDLE
};

}  // namespace audiocmd::platform
