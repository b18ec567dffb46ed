// SPDX-License-Identifier: MIT
// Runs checked script lines: the built-ins here, the module's commands through libffi, and a
// failure explained on the console.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/builtins.h"
#include "host/checker.h"
#include "host/command_table.h"
#include "host/loaded_module.h"

namespace cmdhost {

// Where the built-ins and the messages go.
struct Console {
  std::ostream& out;        // PRINT, summaries
  std::ostream& err;        // command failures, rescue notes
  LineReader* pause_input;  // PAUSE reads a line here; null: PAUSE fails
  bool prompt_for_pause;    // the pause input is a terminal: ask for Enter
  bool show_progress;       // err is a terminal: show WAIT's and long calls' elapsed time
  bool summaries = false;   // a line on each save and conversion (interactive sessions)
};

// Runs steps, and follows the recording the module holds through the outcome of RECORDINIT,
// STARTRECORD and STOPANDSAVE, so that a take that would be lost can be saved at the end.
class Executor {
 public:
  Executor(const LoadedModule& module, const std::vector<CommandEntry>& entries, Console console);

  // Runs one step on this thread. Returns true when it succeeded; otherwise prints
  // "file:line: COMMAND args: cause" and a hint line, and returns false.
  bool run(Step& step);

  // Whether the last WAIT or PAUSE was ended by Ctrl-C.
  bool wait_interrupted() const { return wait_interrupted_; }

  // A take that holds captured audio no STOPANDSAVE has saved.
  bool take_unsaved() const { return take_unsaved_; }

  // Saves an unsaved take to a new file that overwrites nothing (cmdhost-rescue-DATE-TIME.wav,
  // beside the last failed destination or in the current folder, else in $HOME or $TMPDIR),
  // and prints its path on err after `why`. Returns the path, or "" when nothing could be saved.
  std::string rescue(const std::string& why);

 private:
  bool run_command(Step& step);

  const LoadedModule& module_;
  const std::vector<CommandEntry>& entries_;
  Console console_;
  std::optional<std::size_t> save_command_;  // index of STOPANDSAVE (S) in the table
  bool wait_interrupted_ = false;
  bool take_unsaved_ = false;
  std::string failed_destination_;  // of the last failed STOPANDSAVE of the open take
  std::string last_save_;           // "file:line" of the last successful STOPANDSAVE
};

}  // namespace cmdhost
