// SPDX-License-Identifier: MIT
// The command table a module carries in its ".cmdtable" ELF section, and the commands it declares.
//
// The block's layout is in common/string_block.h. A non-empty string is an entry
// "NAME%TYPES%EXPORT": command name, parameter type codes ("0" for none), export symbol name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/string_block.h"

namespace cmdhost {

// One parameter type code of an entry.
enum class TypeCode : char {
  kInt32 = 'L',   // 32-bit signed integer
  kUInt32 = 'D',  // 32-bit unsigned integer
  kString = 'S',  // pointer to a NUL-terminated 8-bit string
};

// The string block as stored: strings[i] has string ID first_id + i, decoded to UTF-8.
struct StringBlock {
  std::uint16_t version = 0;
  std::uint16_t language = 0;
  std::uint16_t first_id = 0;
  std::vector<std::string> strings;
};

// One command the module declares.
struct CommandEntry {
  unsigned id = 0;                   // string ID of the entry
  std::string name;                  // as the table spells it (the host matches it case-insensitively)
  std::string types;                 // the type string as written, e.g. "LDL" or "0"
  std::vector<TypeCode> parameters;  // one code per parameter; empty for "0"
  std::string export_name;           // symbol to resolve with dlsym
};

inline constexpr char kCommandTableSection[] = AUDIOCMD_COMMAND_TABLE_SECTION;

// Decodes the section contents. Throws HostError (kModule) on a wrong magic or version, a string
// running past the end, or UTF-16 that does not decode.
StringBlock decode_string_block(std::span<const std::uint8_t> section);

// Splits every non-empty string of the block into an entry. Throws HostError (kModule) naming the
// string ID on a malformed entry, an unknown type code, or a command name given twice.
std::vector<CommandEntry> parse_entries(const StringBlock& block);

// Reads the string block of the module file at `path` without loading it. Throws HostError
// (kModule) naming the file when it is unreadable, not ELF, or has no or a bad command table.
StringBlock read_string_block(const std::string& path);

// read_string_block() and parse_entries() together, with errors naming the file.
std::vector<CommandEntry> read_command_entries(const std::string& path);

// Whether two command names are the same: the host matches names without regard to (ASCII) case.
bool same_name(std::string_view a, std::string_view b);

// Renders a type code for people: "L (32-bit signed)" style short names.
const char* type_code_description(TypeCode code);

}  // namespace cmdhost
