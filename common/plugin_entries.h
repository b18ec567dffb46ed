// SPDX-License-Identifier: MIT
// The plug-in entries a command module exports beside its commands, and that a host calls: void
// Constructor(), void Destructor() and void ReceiveCoreDataPtr(void*), C++ functions at global
// scope. This module exports them (module/exports.cmake writes its export lists from these rows and
// common/commands.h) and cmdhost and the Windows test host look them up.
//
// AUDIOCMD_PLUGIN_ENTRIES rows: the function, its export name under the Windows (MSVC-decorated)
// ABI, its export name under the ELF (Itanium-mangled) ABI.
#pragma once

#define AUDIOCMD_PLUGIN_ENTRIES(X)                          \
  X(Constructor, "?Constructor@@YAXXZ", "_Z11Constructorv") \
  X(Destructor, "?Destructor@@YAXXZ", "_Z10Destructorv")    \
  X(ReceiveCoreDataPtr, "?ReceiveCoreDataPtr@@YAXPAX@Z", "_Z18ReceiveCoreDataPtrPv")

namespace audiocmd::plugin_entry {

struct ExportNames {
  const char* windows;
  const char* elf;
};

// plugin_entry::Constructor.elf and so on.
#define AUDIOCMD_PLUGIN_ENTRY_NAMES(function, windows_export, elf_export) \
  inline constexpr ExportNames function{windows_export, elf_export};
AUDIOCMD_PLUGIN_ENTRIES(AUDIOCMD_PLUGIN_ENTRY_NAMES)
#undef AUDIOCMD_PLUGIN_ENTRY_NAMES

}  // namespace audiocmd::plugin_entry
