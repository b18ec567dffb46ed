// SPDX-License-Identifier: MIT
// Checks script lines against the module's commands and the built-ins: a line becomes a Step, its
// arguments converted for the command's type codes, or a HostError naming the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/arguments.h"
#include "host/command_table.h"

namespace cmdhost {

// A script line checked and converted, ready to run.
struct Step {
  enum class Kind { kCommand, kWait, kPause, kPrint };
  std::string where;    // "file:line", for messages
  std::string name;     // the command's name as the table (or the built-in list) spells it
  std::string written;  // the arguments as the script gave them: "\"a.wav\", \"b.mp3\"", "2, 44100, 16"
  Kind kind = Kind::kCommand;
  std::size_t command = 0;  // kCommand: index into the module's entries
  std::vector<Argument> args;
  std::string text;  // kPrint: what to print
};

class ScriptChecker {
 public:
  // Throws HostError (kModule) when an entry takes the name of a built-in. `parameter_names[i]`
  // names the parameters of entries[i] in errors (empty, or missing: by their type codes).
  explicit ScriptChecker(const std::vector<CommandEntry>& entries,
                         std::vector<std::vector<std::string>> parameter_names = {});

  // Parses and converts one line; std::nullopt for a blank or comment line. Throws HostError
  // (kUsage) with a message "source:line: COMMAND: ..."; an unknown name gets the nearest known one
  // as a suggestion.
  std::optional<Step> check(const std::string& source, unsigned line, std::string_view text) const;

 private:
  const std::vector<CommandEntry>& entries_;
  std::vector<std::vector<std::string>> parameter_names_;
  std::vector<std::string> names_;  // the table's and the built-ins', for suggestions
};

// Arguments as a script writes them: strings in quotes with " doubled, integers as written.
std::string written_arguments(const std::vector<Literal>& literals);

}  // namespace cmdhost
