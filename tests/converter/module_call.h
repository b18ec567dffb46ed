// Calls WAVTOMP3 the way a host does: through the real module's export, reading errno afterwards.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace audiocmd::test {

// Runs the module's wavtomp3 export and returns the errno it leaves (0 on success). errno is set to
// a stray value first, so a success that forgets to clear it shows.
inline int call_wavtomp3(const std::string& source, const std::string& destination) {
  using Fn = void (*)(const char*, const char*);
  static Fn fn = [] {
    void* module = dlopen(AUDIOCMD_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    void* sym = dlsym(module, "_Z8wavtomp3PKcS0_");
    if (sym == nullptr) throw std::runtime_error("the module does not export wavtomp3");
    return reinterpret_cast<Fn>(sym);
  }();
  errno = EOWNERDEAD;
  fn(source.c_str(), destination.c_str());
  return errno;
}

}  // namespace audiocmd::test
