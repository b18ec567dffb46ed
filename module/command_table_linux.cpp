// SPDX-License-Identifier: MIT
// The command table carried in the shared object's AUDIOCMD_COMMAND_TABLE_SECTION (common/
// string_block.h gives the layout), so that a host can read it from the file without loading or
// running the module. Each command's string is "NAME%TYPES%EXPORT" with its ELF export name.
#include <array>
#include <string_view>

#include "common/commands.h"
#include "common/string_block.h"

namespace {

struct Entry {
  int id;
  std::string_view text;
};

#define AUDIOCMD_ELF_ENTRY(id, name, types, windows_export, elf_export) \
  Entry{id, name "%" types "%" elf_export},
constexpr Entry kEntries[] = {AUDIOCMD_COMMANDS(AUDIOCMD_ELF_ENTRY)};
#undef AUDIOCMD_ELF_ENTRY

// Every string of the block in order of ID; the IDs no command uses are empty.
constexpr std::array<std::string_view, AUDIOCMD_TABLE_COUNT> strings() {
  std::array<std::string_view, AUDIOCMD_TABLE_COUNT> out{};
  out.fill("");  // GCC cannot read value-initialised string_views in a later constant expression
  for (const Entry& e : kEntries) out.at(static_cast<std::size_t>(e.id - AUDIOCMD_TABLE_FIRST_ID)) = e.text;
  return out;
}
constexpr auto kStrings = strings();

// Kept by the compiler and linker although no code refers to it; it adds nothing to the export table.
__attribute__((section(AUDIOCMD_COMMAND_TABLE_SECTION), used, retain)) constexpr auto kCommandTable =
    audiocmd::string_block::encode<audiocmd::string_block::size(kStrings)>(kStrings, AUDIOCMD_TABLE_FIRST_ID,
                                                                           AUDIOCMD_TABLE_LANGUAGE);

}  // namespace
