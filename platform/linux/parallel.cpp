// SPDX-License-Identifier: MIT
// Linux: sched_getaffinity for the CPUs, POSIX threads, mutexes and condition variables.
#include "platform/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <new>

namespace audiocmd::platform {
namespace {

// Puts the mutex, condition and thread classes on POSIX threads. Mutex and Condition construct
// their pthread object in their native_ bytes, and later calls reach it through native or
// native_cond. Thread keeps its pthread_t as an integer in handle_, where 0 means there is nothing
// to join.
static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 16);
static_assert(sizeof(pthread_cond_t) <= 64 && alignof(pthread_cond_t) <= 16);
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

pthread_mutex_t* native(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

pthread_cond_t* native_cond(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_cond_t*>(storage));
}

struct Start {
  Thread::Main run;
  void* argument;
};

void* thread_body(void* arg) {
  // Copied and freed before the call, so the heap block is gone even if run never returns.
  const Start start = *static_cast<Start*>(arg);
  delete static_cast<Start*>(arg);
  start.run(start.argument);
  return nullptr;
}

}  // namespace

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's mask, so a process pinned to 2 of 8 CPUs gets 2. A failed
  // call counts as one CPU.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool is_regular_file(std::FILE* file) noexcept {
  struct stat st {};
  return file != nullptr && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

Mutex::Mutex() noexcept {
  pthread_mutex_init(new (native_) pthread_mutex_t, nullptr);
}
Mutex::~Mutex() {
  pthread_mutex_destroy(native(native_));
}
void Mutex::lock() noexcept {
  pthread_mutex_lock(native(native_));
}
void Mutex::unlock() noexcept {
  pthread_mutex_unlock(native(native_));
}

Condition::Condition() noexcept {
  pthread_cond_init(new (native_) pthread_cond_t, nullptr);
}
Condition::~Condition() {
  pthread_cond_destroy(native_cond(native_));
}
// The caller must hold `locked`; it is released during the wait and held again on return. Wakeups
// can be spurious, so recheck the awaited state in a loop.
void Condition::wait(Mutex& locked) noexcept {
  pthread_cond_wait(native_cond(native_), native(locked.native_));
}
void Condition::notify_all() noexcept {
  pthread_cond_broadcast(native_cond(native_));
}

bool Thread::start(Main run, void* argument) noexcept {
  auto* start = new (std::nothrow) Start{run, argument};
  if (start == nullptr) return false;
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, thread_body, start) != 0) {
    // No thread_body runs to free it, so it is still owned here.
    delete start;
    return false;
  }
  handle_ = static_cast<std::uintptr_t>(thread);
  return true;
}

void Thread::join() noexcept {
  if (handle_ == 0) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  // Makes a second join a no-op; joining a pthread_t twice is undefined.
  handle_ = 0;
}

}  // namespace audiocmd::platform
