// SPDX-License-Identifier: MIT
#include "host/arguments.h"

#include <limits>

#include "host/host_error.h"

namespace cmdhost {

namespace {

// Turns a command's parsed literals into typed arguments according to its parameter type codes, or
// throws a HostError of kind kUsage that starts with the command's name. bind_arguments settles
// the count first, then takes the pairs in order and stops at the first mismatch. Strings are
// taken over as text; integers go through range_of and value_in_range before they are narrowed.
// Range keeps its bounds in signed 64 bits so that one type holds both the int32 and the uint32
// limits.
struct Range {
  std::int64_t min, max;
  const char* text;
};

Range range_of(TypeCode code) {
  if (code == TypeCode::kInt32)
    return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
            "-2147483648 to 2147483647"};
  return {0, std::numeric_limits<std::uint32_t>::max(), "0 to 4294967295"};
}

// The literal's value if it lies in [range.min, range.max].
bool value_in_range(const Literal& lit, const Range& range, std::int64_t& value) {
  // Must come before the casts below: with the magnitude at most INT64_MAX, neither the conversion
  // nor the negation can overflow.
  if (lit.too_large || lit.magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return false;
  // The sign is applied before the range test, so for kInt32 -2147483648 passes while 2147483648
  // fails; -0 becomes 0 and passes for unsigned too.
  value = lit.negative ? -static_cast<std::int64_t>(lit.magnitude) : static_cast<std::int64_t>(lit.magnitude);
  return value >= range.min && value <= range.max;
}

}  // namespace

std::string describe_parameters(std::span<const TypeCode> parameters, const std::vector<std::string>& names) {
  if (parameters.empty()) return "none";
  // Names are used only when there is one for each parameter; otherwise the whole list falls back
  // to type descriptions.
  const bool named = names.size() == parameters.size();
  std::string out;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += named ? names[i] : type_code_description(parameters[i]);
  }
  return out;
}

std::string unquoted_word(const std::string& word) {
  std::string written;
  // Doubles each quote inside the word, so a"b is shown as "a""b".
  for (char c : word) written += c == '"' ? std::string("\"\"") : std::string(1, c);
  return word + " is not in double quotes (a string is written \"" + written + "\")";
}

std::vector<Argument> bind_arguments(const std::string& command, std::span<const TypeCode> parameters,
                                     const std::vector<Literal>& literals,
                                     const std::vector<std::string>& names) {
  // Equal counts are what make literals[i] valid in the loop below.
  if (literals.size() != parameters.size()) {
    const std::string got = ", got " + std::to_string(literals.size());
    if (parameters.empty()) throw HostError(Failure::kUsage, command + ": takes no arguments" + got);
    throw HostError(Failure::kUsage, command + ": expects " + std::to_string(parameters.size()) +
                                         (parameters.size() == 1 ? " argument (" : " arguments (") +
                                         describe_parameters(parameters, names) + ")" + got);
  }
  std::vector<Argument> out;
  out.reserve(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const TypeCode code = parameters[i];
    const Literal& lit = literals[i];
    const std::string which = command + ": argument " + std::to_string(i + 1) + " (" +
                              (names.size() == parameters.size() ? names[i] + ": " : "") +
                              static_cast<char>(code) + ", " + type_code_description(code) + ")";
    Argument arg;
    arg.type = code;
    if (code == TypeCode::kString) {
      // A bare word gets its own message, which shows how to quote it.
      if (lit.kind == Literal::Kind::kWord)
        throw HostError(Failure::kUsage, which + ": " + unquoted_word(lit.text));
      if (lit.kind != Literal::Kind::kString)
        throw HostError(Failure::kUsage, which + ": expected a string in double quotes, got " + lit.text);
      arg.string = lit.text;
    } else {
      if (lit.kind != Literal::Kind::kInteger)
        throw HostError(Failure::kUsage,
                        which + ": expected an integer, got " +
                            (lit.kind == Literal::Kind::kWord ? lit.text : std::string("a string")));
      const Range range = range_of(code);
      std::int64_t value = 0;
      if (!value_in_range(lit, range, value))
        throw HostError(Failure::kUsage, which + ": " + lit.text + " is out of range (" + range.text + ")");
      if (code == TypeCode::kInt32) {
        // Lossless, since value has already been checked against this type's limits.
        arg.int32 = static_cast<std::int32_t>(value);
      } else {
        arg.uint32 = static_cast<std::uint32_t>(value);
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace cmdhost
