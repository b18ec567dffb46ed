#include "host/loaded_module.h"

#include <dlfcn.h>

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
