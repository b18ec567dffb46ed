// SPDX-License-Identifier: MIT
// The prompt of an interactive cmdhost session: line editing and history through libedit.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace cmdhost {

class LineEditor {
 public:
  // Edits lines typed on standard input, which must be a terminal, showing them on `shown` (the
  // same terminal).
  LineEditor(const char* program, std::FILE* shown);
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

 private:
  std::unique_ptr<State> state_;
};

}  // namespace cmdhost
