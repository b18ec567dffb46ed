// SPDX-License-Identifier: MIT
#include "converter/encoder_threads.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/parallel.h"

namespace audiocmd::converter {
namespace {

struct Pool;
Pool& pool();

}  // namespace

struct TaskGroup::State {
  // A thread slot. A thread that has ended still counts against the process's CPUs until it has
  // been joined: only then is it gone from the system.
  struct Worker {
    enum Stage { idle, running, ended };
    platform::Thread thread;
    State* group = nullptr;
    Stage stage = idle;
  };

  Task task = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;  // the next task to start
  std::size_t end = 0;   // tasks below it may start
  std::vector<std::uint8_t> done;
  bool stopped = false;
  unsigned cpus = 1;  // the most threads the process may run, as this group's maker sees it
  unsigned live = 0;  // this group's threads now running tasks
  std::vector<std::unique_ptr<Worker>> workers;
  State* prev = nullptr;  // the pool's list of groups
  State* following = nullptr;

  std::size_t startable() const { return stopped ? 0 : end - next; }
  // A task waits to start and the group may run another thread.
  bool wants_thread() const { return startable() > 0 && live < cpus; }
};

namespace {

// Every group of the process, and the threads they run together; one lock for all of it, taken a
// few times per task (a task is a segment's encode: seconds of CPU time).
struct Pool {
  platform::Mutex mutex;
  platform::Condition changed;  // a task ended, a thread ended, or a group went
  unsigned threads = 0;
  TaskGroup::State* groups = nullptr;

  // Another group waits for a thread, cannot start one, and holds fewer than `g`: a thread of `g`
  // then ends after its task, so that the process's threads are shared out evenly.
  bool other_needs_thread(const TaskGroup::State& g) const {
    for (const TaskGroup::State* h = groups; h != nullptr; h = h->following) {
      if (h != &g && h->wants_thread() && h->live < g.live && threads >= h->cpus) return true;
    }
    return false;
  }
  // `g` may start a thread: it has a task for it, the process has one to spare, and no group that
  // waits for one holds fewer.
  bool may_start(const TaskGroup::State& g) const {
    if (!g.wants_thread() || threads >= g.cpus) return false;
    for (const TaskGroup::State* h = groups; h != nullptr; h = h->following) {
      if (h != &g && h->wants_thread() && h->live < g.live) return false;
    }
    return true;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

void worker_main(void* argument) noexcept {
  auto* w = static_cast<TaskGroup::State::Worker*>(argument);
  TaskGroup::State& g = *w->group;
  Pool& p = pool();
  p.mutex.lock();
  // One task at least, so that every thread started does some work, however the groups change.
  while (g.startable() > 0) {
    const std::size_t i = g.next++;
    p.mutex.unlock();
    g.task(g.context, i);
    p.mutex.lock();
    g.done[i] = 1;
    p.changed.notify_all();
    if (p.other_needs_thread(g)) break;
  }
  w->stage = TaskGroup::State::Worker::ended;
  --g.live;
  p.changed.notify_all();
  p.mutex.unlock();
}

// Joins the threads of `g` that have ended (each has only its return left), and gives their CPUs
// back to the process. Under the pool's lock.
void join_ended(TaskGroup::State& g, Pool& p) {
  bool any = false;
  for (auto& w : g.workers) {
    if (w->stage != TaskGroup::State::Worker::ended) continue;
    w->thread.join();
    w->stage = TaskGroup::State::Worker::idle;
    --p.threads;
    any = true;
  }
  if (any) p.changed.notify_all();
}

// Starts threads for `g` while it may; false when the system refused one. Under the pool's lock.
bool start_threads(TaskGroup::State& g, Pool& p) {
  join_ended(g, p);
  while (p.may_start(g)) {
    TaskGroup::State::Worker* w = nullptr;
    for (auto& slot : g.workers) {
      if (slot->stage == TaskGroup::State::Worker::idle) {
        w = slot.get();
        break;
      }
    }
    if (w == nullptr) {
      auto slot = std::unique_ptr<TaskGroup::State::Worker>(new (std::nothrow) TaskGroup::State::Worker);
      if (slot == nullptr) return false;
      w = slot.get();
      g.workers.push_back(std::move(slot));
    }
    w->group = &g;
    w->stage = TaskGroup::State::Worker::running;
    ++g.live;
    ++p.threads;
    if (!w->thread.start(worker_main, w)) {
      w->stage = TaskGroup::State::Worker::idle;
      --g.live;
      --p.threads;
      return false;
    }
  }
  return true;
}

}  // namespace

TaskGroup::TaskGroup(Task task, void* context, std::size_t count) : state_(new State) {
  State& g = *state_;
  g.task = task;
  g.context = context;
  g.count = count;
  g.done.assign(count, 0);
  g.cpus = platform::usable_cpus();
  g.workers.reserve(g.cpus);  // a slot a thread: never more than `cpus` held at once
  Pool& p = pool();
  p.mutex.lock();
  g.following = p.groups;
  if (p.groups != nullptr) p.groups->prev = &g;
  p.groups = &g;
  p.mutex.unlock();
}

TaskGroup::~TaskGroup() {
  State& g = *state_;
  Pool& p = pool();
  p.mutex.lock();
  g.stopped = true;
  while (g.live > 0) p.changed.wait(p.mutex);
  join_ended(g, p);
  if (g.prev != nullptr) g.prev->following = g.following;
  if (g.following != nullptr) g.following->prev = g.prev;
  if (p.groups == &g) p.groups = g.following;
  p.changed.notify_all();
  p.mutex.unlock();
}

void TaskGroup::allow(std::size_t end) noexcept {
  State& g = *state_;
  Pool& p = pool();
  p.mutex.lock();
  g.end = std::max(g.end, std::min(end, g.count));
  start_threads(g, p);
  p.mutex.unlock();
}

void TaskGroup::wait(std::size_t index) noexcept {
  State& g = *state_;
  Pool& p = pool();
  p.mutex.lock();
  while (index < g.count && g.done[index] == 0) {
    if (!start_threads(g, p) && g.live == 0 && g.startable() > 0) {
      // Not one thread to be had: the caller's own thread runs the next task.
      const std::size_t i = g.next++;
      p.mutex.unlock();
      g.task(g.context, i);
      p.mutex.lock();
      g.done[i] = 1;
      continue;
    }
    if (g.done[index] != 0 || (g.live == 0 && g.startable() == 0)) break;
    p.changed.wait(p.mutex);
  }
  p.mutex.unlock();
}

void TaskGroup::stop() noexcept {
  State& g = *state_;
  Pool& p = pool();
  p.mutex.lock();
  g.stopped = true;
  p.mutex.unlock();
}

}  // namespace audiocmd::converter
