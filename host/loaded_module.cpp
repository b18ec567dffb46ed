// SPDX-License-Identifier: MIT
#include "host/loaded_module.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

#include "host/host_error.h"

namespace cmdhost {

namespace {

// dlopen searches the library path for a bare name; the host means the file it read the table from.
std::string as_file_path(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

template <typename Fn>
Fn optional_entry(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Why `fn`, found by dlsym through `handle`, cannot be called as a command, or nullptr when it can:
// dlsym also searches the module's dependencies, and a symbol may name data rather than code.
const char* unusable_export(void* handle, void* fn) {
  link_map* module = nullptr;
  Dl_info info{};
  void* symbol_entry = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &module) != 0 || module == nullptr ||
      dladdr1(fn, &info, &symbol_entry, RTLD_DL_SYMENT) == 0)
    return "cannot be located";
  if (info.dli_fname == nullptr || std::strcmp(info.dli_fname, module->l_name) != 0)
    return "is not defined by the module itself";
  const auto* symbol = static_cast<const ElfW(Sym)*>(symbol_entry);
  const unsigned type = symbol == nullptr ? STT_NOTYPE : ELF64_ST_TYPE(symbol->st_info);
  if (type != STT_FUNC && type != STT_GNU_IFUNC) return "is not a function";
  return nullptr;
}

}  // namespace

LoadedModule::LoadedModule(const std::string& path, const std::vector<CommandEntry>& entries) {
  handle_ = dlopen(as_file_path(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw HostError(Failure::kModule, path + ": cannot load: " + (why != nullptr ? why : "unknown error"));
  }
  try {
    for (const CommandEntry& e : entries) {
      dlerror();
      void* fn = dlsym(handle_, e.export_name.c_str());
      if (fn == nullptr)
        throw HostError(Failure::kModule, path + ": command " + e.name + " (string " + std::to_string(e.id) +
                                              "): export " + e.export_name + " not found in the module");
      if (const char* why = unusable_export(handle_, fn))
        throw HostError(Failure::kModule, path + ": command " + e.name + " (string " + std::to_string(e.id) +
                                              "): export " + e.export_name + " " + why);
      commands_.push_back(std::make_unique<FfiFunction>(fn, e.parameters));
    }
  } catch (...) {
    dlclose(handle_);
    throw;
  }
  constructor_ = optional_entry<void (*)()>(handle_, kConstructorExport);
  destructor_ = optional_entry<void (*)()>(handle_, kDestructorExport);
  receive_core_data_ = optional_entry<void (*)(void*)>(handle_, kReceiveCoreDataPtrExport);
}

LoadedModule::~LoadedModule() {
  dlclose(handle_);
}

void LoadedModule::construct() const {
  if (constructor_ != nullptr) constructor_();
}

void LoadedModule::destruct() const {
  if (destructor_ != nullptr) destructor_();
}

void LoadedModule::receive_core_data(void* core_data) const {
  if (receive_core_data_ != nullptr) receive_core_data_(core_data);
}

}  // namespace cmdhost
