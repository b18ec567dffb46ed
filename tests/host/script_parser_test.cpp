// SPDX-License-Identifier: MIT
#include "host/script_parser.h"

#include <gtest/gtest.h>

#include "host/host_error.h"

namespace cmdhost {
namespace {

// Renders a statement compactly: NAME|i:text|s:text...
std::string render(const std::optional<Statement>& st) {
  // An empty optional is a line with no statement on it; the marker keeps it apart from a command
  // without arguments, which renders as its bare name.
  if (!st) return "(none)";
  std::string out = st->name;
  // The tag separates 7 from "7", and an empty string still shows as "|s:". Integer text keeps its
  // sign as typed, so +7 gives "|i:+7".
  for (const Literal& a : st->arguments) out += (a.kind == Literal::Kind::kString ? "|s:" : "|i:") + a.text;
  return out;
}

TEST(ScriptParser, ParsesStatementsCommentsAndBlankLines) {
  const struct {
    std::string line, expected;
  } cases[] = {
      {"RECORDINIT 2, 44100, 16", "RECORDINIT|i:2|i:44100|i:16"},
      {"  wavtomp3 \"in.wav\",\"out.mp3\"  ' comment", "wavtomp3|s:in.wav|s:out.mp3"},
      {"PRINT \"a \"\"quoted\"\", b\" # comment", "PRINT|s:a \"quoted\", b"},
      {"PRINT \"it's # not a comment\"", "PRINT|s:it's # not a comment"},
      {"PRINT\"x\"", "PRINT|s:x"},
      {"X \"\"", "X|s:"},
      {"X -2147483648,\t+7", "X|i:-2147483648|i:+7"},
      {"STARTRECORD\r", "STARTRECORD"},
      {"REMARK 1", "REMARK|i:1"},
      {"", "(none)"},
      {" \t\r", "(none)"},
      {"' comment", "(none)"},
      {"  # comment", "(none)"},
      {"REM comment, \"unterminated", "(none)"},
      {"rem", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(parse_line(c.line)), c.expected) << c.line;
}

TEST(ScriptParser, IntegerMagnitudeAndOverflow) {
  const auto st = parse_line("X -2147483648, 18446744073709551615, 18446744073709551616");
  // Stops here on an empty result, since the checks below dereference it.
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->arguments[0].negative);
  // The magnitude excludes the sign, so the lowest 32-bit integer is held as 2147483648 with
  // negative set.
  EXPECT_EQ(st->arguments[0].magnitude, 2147483648u);
  EXPECT_EQ(st->arguments[1].magnitude, UINT64_MAX);
  EXPECT_FALSE(st->arguments[1].too_large);
  // One past UINT64_MAX does not fail the parse; it only sets this flag.
  EXPECT_TRUE(st->arguments[2].too_large);
}

TEST(ScriptParser, RefusesMalformedLinesNamingCommandAndArgument) {
  // Argument numbers start at 1 and count an empty place, so "X 1,,2" blames argument 2. The NUL
  // case passes its length, 7, because construction from a plain C string would end at the NUL and
  // test an unterminated string instead.
  const struct {
    std::string line, message;
  } cases[] = {
      {"WAVTOMP3 \"a.wav\", \"b", "WAVTOMP3: argument 2: unterminated string (no closing \")"},
      {"X 1,", "X: argument 2 is missing after the comma"},
      {"X 1,,2", "X: argument 2 is missing"},
      {"X , 1", "X: argument 1 is missing"},
      {"X 1 2", "X: unexpected text after argument 1 (missing comma?)"},
      {"X \"a\"b", "X: unexpected text after argument 1 (missing comma?)"},
      {"X 12abc, 3", "X: argument 1: not a decimal integer: 12abc"},
      {"X 1, 1.5", "X: argument 2: not a decimal integer: 1.5"},
      {"X -", "X: argument 1: expected digits after the sign"},
      {"1X", "expected a command name"},
      {"\"X\"", "expected a command name"},
      {std::string("X \"a\0b\"", 7), "the line holds a NUL character"},
  };
  for (const auto& c : cases) {
    try {
      parse_line(c.line);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const HostError& e) {
      EXPECT_EQ(e.what(), c.message) << c.line;
      EXPECT_EQ(e.kind(), Failure::kUsage);
    }
  }
}

}  // namespace
}  // namespace cmdhost
