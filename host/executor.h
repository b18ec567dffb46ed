// SPDX-License-Identifier: MIT
// Runs checked script lines: the built-ins here, the module's commands through libffi with the
// profile following what they do to the take, and a failure explained on the console.
#pragma once

#include <string>
#include <vector>

#include "host/audiocmd_profile.h"
#include "host/checker.h"
#include "host/command_table.h"
#include "host/console.h"
#include "host/loaded_module.h"

namespace cmdhost {

class Executor {
 public:
  Executor(const LoadedModule& module, const std::vector<CommandEntry>& entries, Console console);

  // Runs one step on this thread. Returns true when it succeeded; otherwise prints
  // "file:line: COMMAND args: cause" and a hint line, and returns false.
  bool run(Step& step);

  // Whether the last WAIT or PAUSE was ended by Ctrl-C.
  bool wait_interrupted() const { return wait_interrupted_; }

  // A take that holds captured audio no STOPANDSAVE has saved.
  bool take_unsaved() const { return take_.unsaved(); }

  // Whether a take was saved to a rescue file.
  bool rescued() const { return take_.rescued(); }

  // Saves an unsaved take to a new file (see TakeKeeper::rescue).
  std::string rescue(const std::string& why) { return take_.rescue(why); }

 private:
  bool run_command(Step& step);

  const LoadedModule& module_;
  const std::vector<CommandEntry>& entries_;
  Console console_;
  TakeKeeper take_;
  bool wait_interrupted_ = false;
};

}  // namespace cmdhost
