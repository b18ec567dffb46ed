// SPDX-License-Identifier: MIT
// Runs checked script lines: the built-ins here, the module's commands through libffi with the
// profile's watch following what they do, and a failure explained on the console in its words.
#pragma once

#include <string>
#include <vector>

#include "host/checker.h"
#include "host/command_table.h"
#include "host/console.h"
#include "host/loaded_module.h"
#include "host/profile.h"

namespace cmdhost {

class Executor {
 public:
  // `watch` is the profile's watch on this session's calls; it outlives the executor.
  Executor(const LoadedModule& module, Console console, SessionWatch& watch);

  // Runs one step on this thread. Returns true when it succeeded; otherwise prints
  // "file:line: COMMAND args: cause" and a hint line, and returns false.
  bool run(Step& step);

  // Whether the last WAIT or PAUSE was ended by Ctrl-C.
  bool wait_interrupted() const { return wait_interrupted_; }

  // Whether ending now would lose something the module holds (an unsaved take).
  bool at_stake() const { return watch_.at_stake(); }

  // Whether something was saved to a rescue file.
  bool rescued() const { return watch_.rescued(); }

  // Saves what is at stake to a new file (see SessionWatch::rescue).
  std::string rescue(const std::string& why) { return watch_.rescue(why); }

 private:
  bool run_command(Step& step);

  const LoadedModule& module_;
  Console console_;
  SessionWatch& watch_;
  bool wait_interrupted_ = false;
};

}  // namespace cmdhost
