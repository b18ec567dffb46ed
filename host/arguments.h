// SPDX-License-Identifier: MIT
// Turns the literals of a script statement into the values a command's type string asks for,
// refusing a wrong count, a wrong kind and any integer outside the 32-bit range of its code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/command_table.h"
#include "host/script_parser.h"

namespace cmdhost {

// One argument converted for its type code; only the member that matches `type` is meaningful.
struct Argument {
  TypeCode type = TypeCode::kInt32;
  std::int32_t int32 = 0;
  std::uint32_t uint32 = 0;
  std::string string;  // for S: the bytes handed to the function, NUL-terminated by std::string
};

// Converts `literals` for `parameters` (empty: the command takes none). Throws HostError (kUsage)
// with a message starting with `command` and naming the argument by its number, its type in words
// and, when `names` has one for each parameter, its name.
std::vector<Argument> bind_arguments(const std::string& command, std::span<const TypeCode> parameters,
                                     const std::vector<Literal>& literals,
                                     const std::vector<std::string>& names = {});

// "channels, samplesPerSec, bitsPerSample" when `names` has one for each parameter, else the
// types in words ("32-bit signed integer, string"); "none" when empty.
std::string describe_parameters(std::span<const TypeCode> parameters,
                                const std::vector<std::string>& names = {});

// What to say of a word given where a string is taken: "take.wav is not in double quotes (a
// string is written "take.wav")".
std::string unquoted_word(const std::string& word);

}  // namespace cmdhost
