// SPDX-License-Identifier: MIT
// A module loaded with dlopen, with the export of every command of its table resolved and ready
// to call through libffi, and its plug-in entries (Constructor, Destructor, ReceiveCoreDataPtr).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/plugin_entries.h"
#include "host/command_table.h"
#include "host/ffi_call.h"

namespace cmdhost {

// The ELF export names of the plug-in entries: void Constructor(), void Destructor(),
// void ReceiveCoreDataPtr(void*), as C++ functions at global scope.
inline constexpr const char* kConstructorExport = audiocmd::plugin_entry::Constructor.elf;
inline constexpr const char* kDestructorExport = audiocmd::plugin_entry::Destructor.elf;
inline constexpr const char* kReceiveCoreDataPtrExport = audiocmd::plugin_entry::ReceiveCoreDataPtr.elf;

class LoadedModule {
 public:
  // dlopens `path` and resolves entries[i].export_name for every i. Throws HostError (kModule) naming
  // the file when it cannot be loaded or an export is missing; nothing stays loaded then.
  LoadedModule(const std::string& path, const std::vector<CommandEntry>& entries);
  ~LoadedModule();  // dlclose
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The function of entries[index], as passed to the constructor.
  const FfiFunction& command(std::size_t index) const { return *commands_[index]; }

  // Plug-in entries; a module that does not export one is not called for it.
  void construct() const;
  void destruct() const;
  void receive_core_data(void* core_data) const;

 private:
  void* handle_ = nullptr;
  std::vector<std::unique_ptr<FfiFunction>> commands_;
  void (*constructor_)() = nullptr;
  void (*destructor_)() = nullptr;
  void (*receive_core_data_)(void*) = nullptr;
};

}  // namespace cmdhost
