// SPDX-License-Identifier: MIT
// The process's encoder threads. A segmented conversion runs its segments' encodes as the tasks of
// a TaskGroup; the threads of all groups in the process together never outnumber the CPUs of the
// affinity (of the thread that made each group), however many conversions run at once. A group
// gets threads while the process has some to spare, gives one up after a task when another group
// holds fewer and waits, and joins every thread it started before it is destroyed: no thread
// outlives the conversion that started it.
#pragma once

#include <cstddef>
#include <memory>

namespace audiocmd::converter {

class TaskGroup {
 public:
  using Task = void (*)(void* context, std::size_t index) noexcept;

  // Tasks task(context, 0) ... task(context, count - 1); none starts before allow(). Throws
  // std::bad_alloc.
  TaskGroup(Task task, void* context, std::size_t count);
  ~TaskGroup();  // stop(), then waits for the tasks that run
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Lets the tasks below `end` start, in the order of their index.
  void allow(std::size_t end) noexcept;

  // Returns once task `index`, which allow() let start, has ended. Where no thread can be had at
  // all, the caller runs tasks itself.
  void wait(std::size_t index) noexcept;

  // No further task starts; those running go on to their end.
  void stop() noexcept;

  struct State;  // the group's tasks and threads, known to the pool (encoder_threads.cpp)

 private:
  std::unique_ptr<State> state_;
};

}  // namespace audiocmd::converter
