// SPDX-License-Identifier: MIT
// Parses one line of a cmdhost script: a command name, then its arguments separated by commas.
//
//   RECORDINIT 2, 44100, 16        ' a comment
//   WAVTOMP3 "in.wav", "out ""final"".mp3"
//   REM a comment line             # also a comment
//
// Names are letters, digits and '_' (not starting with a digit). An argument is a decimal integer
// with an optional sign, or a string in double quotes in which "" stands for one quote. A comment
// starts at ' or # outside a string, or with the word REM in place of a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmdhost {

struct Literal {
  // kWord: text that is neither (a string left without its quotes, a name): refused where it is
  // bound to a parameter, with what was meant.
  enum class Kind { kInteger, kString, kWord };
  Kind kind = Kind::kInteger;
  // integers and words: as written; strings: the contents with "" already turned into "
  std::string text;
  // Integers only: the value is (negative ? -magnitude : magnitude); `too_large` when the digits
  // exceed 64 bits, in which case magnitude is meaningless.
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool too_large = false;
};

struct Statement {
  std::string name;  // as written in the script
  std::vector<Literal> arguments;
  // A comment started with ' where an argument could begin: likely a string in single quotes.
  bool quote_comment = false;
};

// What to add to an argument error when the line's ' may have been meant as a quote.
inline constexpr char kQuoteNote[] = " (' starts a comment: strings are written in double quotes)";

// Returns the statement on the line, or std::nullopt for a blank or comment line. Throws HostError
// (kUsage) with a message naming the command (when one was read) and the argument number; the caller
// adds file and line. A trailing '\r' (CRLF files) is ignored.
std::optional<Statement> parse_line(std::string_view line);

}  // namespace cmdhost
