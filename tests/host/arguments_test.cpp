// SPDX-License-Identifier: MIT
#include "host/arguments.h"

#include <gtest/gtest.h>

#include "host/host_error.h"

namespace cmdhost {
namespace {

// Checks how a parsed command's arguments are bound to a list of parameter type codes, and the
// exact wording of each refusal. Argument text goes through the real line parser behind a dummy
// command name X, so the literals are the ones a script line would yield. They then go to
// bind_arguments, whose result is read by type or whose HostError text is compared whole.
std::vector<Literal> literals(const std::string& args) {
  return parse_line("X " + args)->arguments;
}

// Turns the outcome into one string: the HostError text, or "(accepted)" when nothing is thrown,
// so a wrongly accepted argument shows up as a plain mismatch.
std::string refusal(std::span<const TypeCode> params, const std::string& args) {
  try {
    bind_arguments("X", params, args.empty() ? std::vector<Literal>{} : literals(args));
  } catch (const HostError& e) {
    return e.what();
  }
  return "(accepted)";
}

constexpr TypeCode L = TypeCode::kInt32, D = TypeCode::kUInt32, S = TypeCode::kString;

TEST(Arguments, IntegersAtTheirLimits) {
  const struct {
    TypeCode code;
    std::string text;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {L, "-2147483648", true, INT32_MIN},
      {L, "2147483647", true, INT32_MAX},
      {L, "0", true, 0},
      {L, "-0", true, 0},
      {L, "+5", true, 5},
      {L, "2147483648", false, 0},
      {L, "-2147483649", false, 0},
      {L, "9223372036854775808", false, 0},
      {L, "-99999999999999999999", false, 0},
      {D, "0", true, 0},
      {D, "4294967295", true, UINT32_MAX},
      {D, "-0", true, 0},
      {D, "4294967296", false, 0},
      {D, "-1", false, 0},
      {D, "18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    const TypeCode params[] = {c.code};
    if (!c.ok) {
      const std::string range = c.code == L ? "-2147483648 to 2147483647" : "0 to 4294967295";
      // The type code's own character value is the letter shown. The number must be quoted as
      // written, even 18446744073709551616, which is 2^64 and fits no 64-bit integer.
      EXPECT_EQ(refusal(params, c.text), std::string("X: argument 1 (") + static_cast<char>(c.code) + ", " +
                                             type_code_description(c.code) + "): " + c.text +
                                             " is out of range (" + range + ")");
      continue;
    }
    const auto args = bind_arguments("X", params, literals(c.text));
    // Must stop the test here on a mismatch, since args[0] is read next.
    ASSERT_EQ(args.size(), 1u);
    // Both members are widened to 64 bits so that one column can hold -2147483648 and 4294967295
    // alike.
    EXPECT_EQ(c.code == L ? std::int64_t{args[0].int32} : std::int64_t{args[0].uint32}, c.value) << c.text;
  }
}

TEST(Arguments, RefusesWrongKindAndCount) {
  const TypeCode ldl[] = {L, D, L}, s[] = {S}, l[] = {L};
  EXPECT_EQ(refusal(ldl, "1, 2"),
            "X: expects 3 arguments (32-bit signed integer, 32-bit unsigned integer, 32-bit signed integer), "
            "got 2");
  EXPECT_EQ(refusal(s, ""), "X: expects 1 argument (string), got 0");
  EXPECT_EQ(refusal({}, "1"), "X: takes no arguments, got 1");
  EXPECT_EQ(refusal(s, "5"), "X: argument 1 (S, string): expected a string in double quotes, got 5");
  EXPECT_EQ(refusal(l, "\"5\""),
            "X: argument 1 (L, 32-bit signed integer): expected an integer, got a string");
  // A string written without its quotes is named as such, and as no integer where one is taken.
  EXPECT_EQ(refusal(s, "take.wav"),
            "X: argument 1 (S, string): take.wav is not in double quotes (a string is written \"take.wav\")");
  // The apostrophe starts a comment, so only the word before it is quoted, without the spaces
  // between.
  EXPECT_EQ(refusal(l, "two  ' a comment"),
            "X: argument 1 (L, 32-bit signed integer): expected an integer, got two");
  EXPECT_EQ(refusal(ldl, "1, -1, 1"),
            "X: argument 2 (D, 32-bit unsigned integer): -1 is out of range (0 to 4294967295)");
}

}  // namespace
}  // namespace cmdhost
