// SPDX-License-Identifier: MIT
// The commands of the audiocmd module, written once for every part that names them: the module's
// command table (module/command_table_linux.cpp; module/command_table_windows.cmake writes the DLL's
// STRINGTABLE from these rows), its export lists (module/exports.cmake, with the plug-in entries of
// common/plugin_entries.h), and cmdhost's profile of the module (host/audiocmd_profile.cpp), which
// knows the commands by these rows and names their parameters in help and in errors.
//
// AUDIOCMD_COMMANDS rows: string ID, command name, parameter type codes, the export name under the
// Windows (MSVC-decorated) ABI, the export name under the ELF (Itanium-mangled) ABI.
//
// AUDIOCMD_COMMAND_PARAMETERS rows: string ID, the name code refers to the command by, and the
// names of its parameters in order (one for each type code).
//
// Type codes: L = 32-bit signed, D = 32-bit unsigned, S = NUL-terminated 8-bit string, 0 = none.
// The table block holds string IDs 96..111 in language 2057 (English, United Kingdom); the IDs not
// listed here are empty strings.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#define AUDIOCMD_COMMANDS(X)                                                \
  X(101, "RECORDINIT", "LDL", "?recordinit@@YAXHKH@Z", "_Z10recordinitiji") \
  X(102, "STARTRECORD", "0", "?startrecord@@YAXXZ", "_Z11startrecordv")     \
  X(103, "STOPANDSAVE", "S", "?stopandsave@@YAXPAD@Z", "_Z11stopandsavePc") \
  X(104, "WAVTOMP3", "SS", "?wavtomp3@@YAXPBD0@Z", "_Z8wavtomp3PKcS0_")

#define AUDIOCMD_COMMAND_PARAMETERS(P)                             \
  P(101, RecordInit, "channels", "samplesPerSec", "bitsPerSample") \
  P(102, StartRecord)                                              \
  P(103, StopAndSave, "path")                                      \
  P(104, WavToMp3, "source", "destination")

#define AUDIOCMD_TABLE_FIRST_ID 96
#define AUDIOCMD_TABLE_COUNT 16
#define AUDIOCMD_TABLE_LANGUAGE 2057

namespace audiocmd::commands {

inline constexpr std::size_t kMaxParameters = 3;

struct Command {
  unsigned id = 0;
  std::string_view name, types, windows_export, elf_export;
  std::array<std::string_view, kMaxParameters> parameter_array{};
  std::size_t parameter_count = 0;

  std::span<const std::string_view> parameters() const { return {parameter_array.data(), parameter_count}; }
};

namespace detail {

#define AUDIOCMD_COMMAND_ROW(id, name, types, windows_export, elf_export) \
  Command{id, name, types, windows_export, elf_export},
inline constexpr Command kRows[] = {AUDIOCMD_COMMANDS(AUDIOCMD_COMMAND_ROW)};
#undef AUDIOCMD_COMMAND_ROW

constexpr Command with_parameters(unsigned id, std::initializer_list<std::string_view> names) {
  for (Command c : kRows) {
    if (c.id != id) continue;
    const std::size_t codes = c.types == "0" ? 0 : c.types.size();
    if (names.size() != codes || codes > kMaxParameters) throw "a name for each type code";
    for (std::string_view name : names) c.parameter_array[c.parameter_count++] = name;
    return c;
  }
  throw "no AUDIOCMD_COMMANDS row of this string ID";
}

}  // namespace detail

// commands::RecordInit.name, commands::WavToMp3.parameters() and so on.
#define AUDIOCMD_COMMAND_CONSTANT(id, identifier, ...) \
  inline constexpr Command identifier = detail::with_parameters(id, {__VA_ARGS__});
AUDIOCMD_COMMAND_PARAMETERS(AUDIOCMD_COMMAND_CONSTANT)
#undef AUDIOCMD_COMMAND_CONSTANT

// Every command, in the order of the table.
#define AUDIOCMD_COMMAND_ITEM(id, identifier, ...) &identifier,
inline constexpr const Command* kAll[] = {AUDIOCMD_COMMAND_PARAMETERS(AUDIOCMD_COMMAND_ITEM)};
#undef AUDIOCMD_COMMAND_ITEM
static_assert(std::size(kAll) == std::size(detail::kRows), "a parameters row for each command");

}  // namespace audiocmd::commands
