// SPDX-License-Identifier: MIT
// The module under test, loaded as a host loads it: the command table is read from the file with
// cmdhost's reader, the file is dlopened, and each command is found through the export name its
// table entry gives, checked against the parameter types the table declares. Tests and benchmarks
// call the commands directly through typed pointers and read the error channel (errno) after.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/command_table.h"

namespace audiocmd::test {

template <typename... Params>
using Command = void (*)(Params...);

// What errno holds just before call_errno() calls a command: a value no command reports, so a
// success that leaves errno alone instead of clearing it shows.
inline constexpr int kStrayErrno = EOWNERDEAD;

class CommandModule {
 public:
  // Reads the table and loads `path`. Throws std::runtime_error (cmdhost's HostError) naming the
  // file when the table is missing or malformed or the file cannot be loaded.
  explicit CommandModule(const std::string& path);
  ~CommandModule();
  CommandModule(const CommandModule&) = delete;
  CommandModule& operator=(const CommandModule&) = delete;

  const std::vector<cmdhost::CommandEntry>& entries() const { return entries_; }

  // The export of command `name` (matched case-insensitively, as a host does) as a function taking
  // Params. Throws std::runtime_error when the table has no such command, declares other parameter
  // types than Params, or the export is missing.
  template <typename... Params>
  Command<Params...> command(std::string_view name) const {
    return reinterpret_cast<Command<Params...>>(resolve(name, {type_code<Params>()...}));
  }

  // The plug-in entries; nullptr when the module does not export one.
  Command<> constructor() const { return reinterpret_cast<Command<>>(symbol(kConstructor)); }
  Command<> destructor() const { return reinterpret_cast<Command<>>(symbol(kDestructor)); }
  Command<void*> receive_core_data() const { return reinterpret_cast<Command<void*>>(symbol(kReceive)); }

 private:
  enum Entry { kConstructor, kDestructor, kReceive };
  template <typename T>
  static constexpr cmdhost::TypeCode type_code() {
    if constexpr (std::is_same_v<T, std::int32_t>) {
      return cmdhost::TypeCode::kInt32;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      return cmdhost::TypeCode::kUInt32;
    } else {
      static_assert(std::is_same_v<T, char*> || std::is_same_v<T, const char*>, "no type code for this type");
      return cmdhost::TypeCode::kString;
    }
  }
  void* resolve(std::string_view name, const std::vector<cmdhost::TypeCode>& params) const;
  void* symbol(Entry entry) const;

  std::vector<cmdhost::CommandEntry> entries_;
  void* handle_ = nullptr;
};

// This project's module: loaded as above, with its four commands resolved. Each call sets errno to
// kStrayErrno, calls the command and returns the errno it leaves (0 on success). The module is
// unloaded with the object, unless another AudioModule still holds it.
class AudioModule {
 public:
  AudioModule();  // the module this build made
  explicit AudioModule(const std::string& path);

  int recordinit(int channels, std::uint32_t rate, int bits) const;
  int startrecord() const;
  int stopandsave(const std::string& path) const;
  int wavtomp3(const std::string& source, const std::string& destination) const;

  const CommandModule& module() const { return module_; }

 private:
  CommandModule module_;
  Command<int, std::uint32_t, int> recordinit_;
  Command<> startrecord_;
  Command<char*> stopandsave_;
  Command<const char*, const char*> wavtomp3_;
};

// The module this build made, loaded on first use for the whole run: for tests that need no fresh
// load of their own.
const AudioModule& shared_module();

// Calls `fn` with errno set to kStrayErrno and returns the errno it leaves (0 on success).
template <typename... Params, typename... Args>
int call_errno(void (*fn)(Params...), Args&&... args) {
  errno = kStrayErrno;
  fn(static_cast<Args&&>(args)...);
  return errno;
}

}  // namespace audiocmd::test
