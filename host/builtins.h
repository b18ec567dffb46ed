// SPDX-License-Identifier: MIT
// The commands cmdhost itself provides around a module's commands:
//   WAIT ms     sleep for ms milliseconds (0 to 4294967295), showing the elapsed time on a terminal
//   PAUSE       wait until Enter is pressed (or the input ends)
//   PRINT [x]   print a string or an integer, or an empty line, on standard output
// WAIT and PAUSE end early on Ctrl-C (see host/interrupt.h).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace cmdhost {

// True for the names above (any case) and REM: a module cannot take them.
bool is_builtin_name(std::string_view name);

// The built-ins as the help lists them.
#define CMDHOST_BUILTINS "WAIT ms, PAUSE, PRINT [\"text\"]"

// The built-in names, for listings and suggestions.
inline constexpr const char* kBuiltinNames[] = {"WAIT", "PAUSE", "PRINT"};

// Sleeps `ms` milliseconds on this thread, or until a SIGINT. When `progress` is set, rewrites one
// line on it about ten times a second with the elapsed and total time, and clears the line at the
// end. True when a SIGINT ended it.
bool wait_ms(std::uint32_t ms, std::ostream* progress);

// The longest line a script may have: room for a command and many paths of the longest length
// a path may have. A longer one is refused rather than gathered (a binary file, a stream of bytes
// with no end of line).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads lines from a file descriptor, keeping what it read past a line for the next call, and gives
// up waiting for a line on SIGINT. Each byte is looked at once, whatever the lines' lengths.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  enum class Status { kLine, kEnd, kInterrupted, kTooLong };
  // Reads up to and without the next '\n'. kEnd at end of input (or a read error) with nothing
  // read; a last line without '\n' is returned as a line. kInterrupted once the signal count is no
  // longer `since` (the count when the caller began to wait). kTooLong for a line of more than
  // kMaxLineBytes: the line is dropped up to its end, and the next call reads the line after it.
  Status read_line(std::string& line, unsigned since);
  Status read_line(std::string& line);
  int fd() const { return fd_; }
  // The errno of a read that failed (its kEnd, or the last line before it), else 0.
  int error() const { return error_; }

 private:
  int fd_;
  std::string pending_;      // read and not yet taken: from start_ on
  std::size_t start_ = 0;    // where the next line starts in pending_
  std::size_t scanned_ = 0;  // pending_ holds no '\n' from start_ to here
  bool dropping_ = false;    // in a line too long, up to its '\n'
  int error_ = 0;
};

// Reads and discards one line of `in`. When `prompt` is set, asks for Enter on it first. True when
// a SIGINT ended it.
bool pause(LineReader& in, std::ostream* prompt);

}  // namespace cmdhost
