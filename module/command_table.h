// SPDX-License-Identifier: MIT
// The commands this module declares to its host: the single source of truth for the command table
// and, with the plug-in entries of common/plugin_entries.h, for the export lists on every platform
// (module/exports.cmake writes the ELF version script and the Windows .def file at configure time).
//
// AUDIOCMD_COMMANDS rows: string ID, command name, parameter type codes, the export name under the
// Windows (MSVC-decorated) ABI, the export name under the ELF (Itanium-mangled) ABI.
//
// Type codes: L = 32-bit signed, D = 32-bit unsigned, S = NUL-terminated 8-bit string, 0 = none.
// The table block holds string IDs 96..111 in language 2057 (English, United Kingdom); the IDs not
// listed here are empty strings.
#pragma once

#define AUDIOCMD_COMMANDS(X)                                                \
  X(101, "RECORDINIT", "LDL", "?recordinit@@YAXHKH@Z", "_Z10recordinitiji") \
  X(102, "STARTRECORD", "0", "?startrecord@@YAXXZ", "_Z11startrecordv")     \
  X(103, "STOPANDSAVE", "S", "?stopandsave@@YAXPAD@Z", "_Z11stopandsavePc") \
  X(104, "WAVTOMP3", "SS", "?wavtomp3@@YAXPBD0@Z", "_Z8wavtomp3PKcS0_")

#define AUDIOCMD_TABLE_FIRST_ID 96
#define AUDIOCMD_TABLE_COUNT 16
#define AUDIOCMD_TABLE_LANGUAGE 2057
