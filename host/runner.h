// Checks script lines against the module's commands and the built-ins, and runs them.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/arguments.h"
#include "host/command_table.h"
#include "host/loaded_module.h"

namespace cmdhost {

// A script line checked and converted, ready to run.
struct Step {
  enum class Kind { kCommand, kWait, kPause, kPrint };
  std::string where;  // "file:line", for messages
  std::string name;   // the command's name as the table (or the built-in list) spells it
  Kind kind = Kind::kCommand;
  std::size_t command = 0;  // kCommand: index into the module's entries
  std::vector<Argument> args;
  std::string text;  // kPrint: what to print
};

class ScriptChecker {
 public:
  // Throws HostError (kModule) when an entry takes the name of a built-in.
  explicit ScriptChecker(const std::vector<CommandEntry>& entries);

  // Parses and converts one line; std::nullopt for a blank or comment line. Throws HostError
  // (kUsage) with a message "source:line: COMMAND: ...".
  std::optional<Step> check(const std::string& source, unsigned line, std::string_view text) const;

 private:
  const std::vector<CommandEntry>& entries_;
};

// Where the built-ins read and write.
struct Console {
  std::ostream& out;          // PRINT
  std::ostream& err;          // command failures
  std::istream* pause_input;  // PAUSE reads a line here; null: PAUSE fails
  bool prompt_for_pause;      // the pause input is a terminal: ask for Enter
  bool show_wait_progress;    // err is a terminal: show WAIT's elapsed time
};

class Executor {
 public:
  Executor(const LoadedModule& module, Console console) : module_(module), console_(console) {}

  // Runs one step on this thread. Returns true when it succeeded; otherwise prints
  // "file:line: COMMAND: message" (the command's errno as text) and returns false.
  bool run(Step& step) const;

 private:
  const LoadedModule& module_;
  Console console_;
};

}  // namespace cmdhost
