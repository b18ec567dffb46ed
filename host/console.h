// SPDX-License-Identifier: MIT
// Where the built-ins, the summaries and the messages of a session go.
#pragma once

#include <ostream>

#include "host/builtins.h"

namespace cmdhost {

struct Console {
  std::ostream& out;         // PRINT, summaries
  std::ostream& err;         // command failures, rescue notes
  LineReader* pause_input;   // PAUSE reads a line here; null: PAUSE fails
  bool prompt_for_pause;     // the pause input is a terminal: ask for Enter
  bool show_progress;        // err is a terminal: show WAIT's and long calls' elapsed time
  bool interactive = false;  // a session at the prompt: a line on each save and conversion, and a
                             // signal during a call never ends cmdhost

  bool source_tree = false;  // the cmdhost of a build tree: hints may name the source tree's scripts

  std::ostream* progress() const { return show_progress ? &err : nullptr; }
};

}  // namespace cmdhost
