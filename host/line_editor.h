// SPDX-License-Identifier: MIT
// The prompt of an interactive cmdhost session: line editing through libedit, history kept from
// one session to the next, and Tab completion of command names (the first word) and of paths
// (inside a string).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cmdhost {

class LineEditor {
 public:
  // Edits lines typed on standard input, which must be a terminal, showing them on `shown` (the
  // same terminal). Tab completes `names` as the first word. History is read from and written to
  // `history_file` when it is not empty (its folder is made when missing).
  LineEditor(const char* program, std::FILE* shown, std::vector<std::string> names, std::string history_file);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Status { kLine, kEnd, kInterrupted };
  // Shows `prompt` and reads one line (without its '\n'). kInterrupted when Ctrl-C abandoned the
  // line, kEnd at end of input (Ctrl-D on an empty line).
  Status read(const std::string& prompt, std::string& line);
  // Adds a line to the session's history (Up and Down recall it).
  void remember(const std::string& line);

  struct State;

  // $XDG_STATE_HOME/cmdhost/history, else ~/.local/state/cmdhost/history; "" with neither set.
  static std::string default_history_file();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace cmdhost
