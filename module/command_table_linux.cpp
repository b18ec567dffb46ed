// SPDX-License-Identifier: MIT
// The command table carried in the shared object's ".cmdtable" section, so that a host can read it
// from the file without loading or running the module. Layout (all integers little-endian):
//
//   offset 0   8 bytes  magic "CMDTABLE"
//   offset 8   u16      layout version (1)
//   offset 10  u16      language identifier (2057)
//   offset 12  u16      first string ID (96)
//   offset 14  u16      number of strings (16)
//   offset 16  the strings in order of ID, each a u16 count of UTF-16 code units followed by those
//              code units (no terminator): the layout of a string-table resource block.
#include <cstddef>
#include <cstdint>

#include "module/command_table.h"

namespace {

struct Entry {
  int id;
  const char* name;
  const char* types;
  const char* export_name;
};

#define AUDIOCMD_ELF_ENTRY(id, name, types, windows_export, elf_export) Entry{id, name, types, elf_export},
constexpr Entry kEntries[] = {AUDIOCMD_COMMANDS(AUDIOCMD_ELF_ENTRY)};
#undef AUDIOCMD_ELF_ENTRY

constexpr std::size_t length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// Length in code units of the string with the given ID: "NAME%TYPES%EXPORT" or 0 when empty.
constexpr std::size_t string_length(int id) {
  for (const Entry& e : kEntries) {
    if (e.id == id) return length(e.name) + 1 + length(e.types) + 1 + length(e.export_name);
  }
  return 0;
}

constexpr std::size_t kHeaderSize = 16;

constexpr std::size_t section_size() {
  std::size_t size = kHeaderSize;
  for (int i = 0; i < AUDIOCMD_TABLE_COUNT; ++i) size += 2 + 2 * string_length(AUDIOCMD_TABLE_FIRST_ID + i);
  return size;
}

struct Section {
  unsigned char bytes[section_size()];
};

constexpr Section build_section() {
  Section s{};
  std::size_t at = 0;
  auto put8 = [&](unsigned char b) { s.bytes[at++] = b; };
  auto put16 = [&](std::size_t v) {
    put8(static_cast<unsigned char>(v & 0xFF));
    put8(static_cast<unsigned char>((v >> 8) & 0xFF));
  };
  auto put_text = [&](const char* text) {
    for (std::size_t i = 0; text[i] != '\0'; ++i) put16(static_cast<unsigned char>(text[i]));
  };
  for (const char* m = "CMDTABLE"; *m != '\0'; ++m) put8(static_cast<unsigned char>(*m));
  put16(1);
  put16(AUDIOCMD_TABLE_LANGUAGE);
  put16(AUDIOCMD_TABLE_FIRST_ID);
  put16(AUDIOCMD_TABLE_COUNT);
  for (int i = 0; i < AUDIOCMD_TABLE_COUNT; ++i) {
    const int id = AUDIOCMD_TABLE_FIRST_ID + i;
    put16(string_length(id));
    for (const Entry& e : kEntries) {
      if (e.id != id) continue;
      put_text(e.name);
      put_text("%");
      put_text(e.types);
      put_text("%");
      put_text(e.export_name);
    }
  }
  return s;
}

// Kept by the compiler and linker although no code refers to it; it adds nothing to the export table.
__attribute__((section(".cmdtable"), used, retain)) constexpr Section kCommandTable = build_section();

}  // namespace
