// SPDX-License-Identifier: MIT
// Linux: sched_getaffinity for the CPUs, POSIX threads for the jobs.
#include "platform/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

namespace audiocmd::platform {
namespace {

// One job's arguments; it lives in run_parallel's stack frame, so its thread must be joined before
// that returns.
struct Start {
  void (*job)(void*, unsigned) noexcept;
  void* context;
  unsigned index;
};

void* thread_main(void* arg) {
  const Start* s = static_cast<const Start*>(arg);
  s->job(s->context, s->index);
  return nullptr;
}

}  // namespace

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread's own mask, so a restricted affinity lowers the count;
  // failure counts as one CPU.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool is_regular_file(std::FILE* file) noexcept {
  struct stat st {};
  return file != nullptr && fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns once each index below `n` has run exactly once. Jobs must not wait for one another: some
// may run one after another here.
void run_parallel(unsigned n, void (*job)(void*, unsigned) noexcept, void* context) noexcept {
  constexpr unsigned kMax = 64;
  Start starts[kMax];
  pthread_t threads[kMax];
  bool started[kMax] = {};
  for (unsigned i = 1; i < n && i < kMax; ++i) {
    starts[i] = {job, context, i};
    started[i] = pthread_create(&threads[i], nullptr, thread_main, &starts[i]) == 0;
  }
  if (n > 0) job(context, 0);
  for (unsigned i = 1; i < n; ++i) {
    // With `n` = 70, indices 64 to 69 have no thread and run here, as does an index whose
    // pthread_create failed.
    if (i < kMax && started[i]) {
      pthread_join(threads[i], nullptr);
    } else {
      job(context, i);
    }
  }
}

}  // namespace audiocmd::platform
