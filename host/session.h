// SPDX-License-Identifier: MIT
// Running a script: checked in full first when it is given as a file or -c lines, line by line from
// standard input, or as an interactive session on a terminal (prompt, line editing, history; errors
// are reported and the session goes on). However the script ends (an error, Ctrl-C, the end of
// the input) a take that is open and unsaved is saved to a new file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/command_table.h"
#include "host/profile.h"

namespace cmdhost {

struct SessionOptions {
  std::string module;
  std::vector<std::string> lines;     // -c
  std::optional<std::string> script;  // a file; "-" or none: standard input
  bool keep_going = false;            // report failures and go on; exit non-zero at the end
  bool source_tree = false;           // the cmdhost of a build tree (hints may name its scripts)
};

// Runs the session with what `profile` knows of the module. Exit status: 0 every line succeeded; 1
// a command failed; 2 a bad line (standard input); 128 + the signal that stopped the script.
// Throws HostError for a bad script file or module.
int run_session(const SessionOptions& options, const std::vector<CommandEntry>& entries,
                const Profile& profile);

// The script's lines, a UTF-8 byte-order mark at the start of the first removed. A line longer
// than kMaxLineBytes is kept as a number with `too_long` set. Throws HostError (kUsage) for a file
// that cannot be read, or that holds a NUL byte (no script: a binary file).
struct SourceLine {
  unsigned number;
  std::string text;
  bool too_long = false;
};
std::vector<SourceLine> read_script(const std::string& path);

// Removes a UTF-8 byte-order mark at the start of `text`.
void strip_byte_order_mark(std::string& text);

}  // namespace cmdhost
