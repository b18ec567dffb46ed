// The commands cmdhost itself provides around a module's commands:
//   WAIT ms     sleep for ms milliseconds (0 to 4294967295), showing the elapsed time on a terminal
//   PAUSE       wait until Enter is pressed (or the input ends)
//   PRINT [x]   print a string or an integer, or an empty line, on standard output
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string_view>

namespace cmdhost {

// True for the names above (any case) and REM: a module cannot take them.
bool is_builtin_name(std::string_view name);

// Sleeps `ms` milliseconds on this thread. When `progress` is set, rewrites one line on it about
// ten times a second with the elapsed and total time, and clears the line at the end.
void wait_ms(std::uint32_t ms, std::ostream* progress);

// Reads and discards one line of `in`. When `prompt` is set, asks for Enter on it first.
void pause(std::istream& in, std::ostream* prompt);

}  // namespace cmdhost
