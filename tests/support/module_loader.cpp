// SPDX-License-Identifier: MIT
#include "tests/support/module_loader.h"

#include <dlfcn.h>
#include <strings.h>

#include <stdexcept>

#include "host/loaded_module.h"

namespace audiocmd::test {

// Loads a command module and turns names from its command table into callable addresses. The table
// is read before the file is dlopened; resolve() then goes from command name to table entry to
// export, while symbol() looks up the fixed plug-in entries. AudioModule resolves its four
// commands once, at construction, and runs each through call_errno().
CommandModule::CommandModule(const std::string& path) : entries_(cmdhost::read_command_entries(path)) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Throwing here means the destructor does not run, so it never has a null handle to close.
  if (handle_ == nullptr) throw std::runtime_error(path + ": cannot load: " + ::dlerror());
}

CommandModule::~CommandModule() {
  ::dlclose(handle_);
}

void* CommandModule::resolve(std::string_view name, const std::vector<cmdhost::TypeCode>& params) const {
  for (const cmdhost::CommandEntry& e : entries_) {
    // The lengths are compared first because strncasecmp() looks at name.size() characters only
    // and would accept a longer entry that starts with the same letters.
    if (e.name.size() != name.size() || ::strncasecmp(e.name.c_str(), name.data(), name.size()) != 0)
      continue;
    // command() casts the address to a function pointer built from these same types, so a mismatch
    // must stop here, before a call passes the wrong arguments.
    if (e.parameters != params)
      throw std::runtime_error("the command table gives " + e.name + " the types \"" + e.types +
                               "\", not those of the call");
    void* fn = ::dlsym(handle_, e.export_name.c_str());
    if (fn == nullptr)
      throw std::runtime_error(e.name + ": export " + e.export_name + " not found in the module");
    return fn;
  }
  throw std::runtime_error("the command table has no command " + std::string(name));
}

void* CommandModule::symbol(Entry entry) const {
  const char* name = entry == kConstructor  ? cmdhost::kConstructorExport
                     : entry == kDestructor ? cmdhost::kDestructorExport
                                            : cmdhost::kReceiveCoreDataPtrExport;
  return ::dlsym(handle_, name);
}

AudioModule::AudioModule() : AudioModule(AUDIOCMD_MODULE) {}

// module_ is declared before the pointers, so the module is loaded by the time they are resolved
// from it.
AudioModule::AudioModule(const std::string& path)
    : module_(path),
      recordinit_(module_.command<int, std::uint32_t, int>("RECORDINIT")),
      startrecord_(module_.command<>("STARTRECORD")),
      stopandsave_(module_.command<char*>("STOPANDSAVE")),
      wavtomp3_(module_.command<const char*, const char*>("WAVTOMP3")) {}

const AudioModule& shared_module() {
  static const AudioModule& module = *new AudioModule;  // kept until the process ends
  return module;
}

int AudioModule::recordinit(int channels, std::uint32_t rate, int bits) const {
  return call_errno(recordinit_, channels, rate, bits);
}

int AudioModule::startrecord() const {
  return call_errno(startrecord_);
}

int AudioModule::stopandsave(const std::string& path) const {
  std::string copy = path;  // the command takes a writable string
  return call_errno(stopandsave_, copy.data());
}

int AudioModule::wavtomp3(const std::string& source, const std::string& destination) const {
  return call_errno(wavtomp3_, source.c_str(), destination.c_str());
}

}  // namespace audiocmd::test
