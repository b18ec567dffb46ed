// SPDX-License-Identifier: MIT
// The prompt of an interactive cmdhost session: line editing and history through libedit.
#pragma once

#include <memory>
#include <string>

namespace cmdhost {

class LineEditor {
 public:
  // Edits lines on standard input and output, which must be a terminal.
  explicit LineEditor(const char* program);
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
