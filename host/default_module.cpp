// SPDX-License-Identifier: MIT
#include "host/default_module.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace cmdhost {
namespace {

namespace fs = std::filesystem;

// Set by CMake: the installed module's path relative to the installed cmdhost's folder (e.g.
// ../lib/x86_64-linux-gnu/audiocmd/libaudiocmd.so); and, in the build tree's cmdhost only (the
// installed one holds no path of the build tree), the folder it is built in and that tree's module.
constexpr char kInstalledFromBin[] = AUDIOCMD_INSTALLED_MODULE_FROM_BIN;
#ifdef AUDIOCMD_BUILD_MODULE
constexpr char kBuildDir[] = AUDIOCMD_BUILD_HOST_DIR;
constexpr char kBuildModule[] = AUDIOCMD_BUILD_MODULE;
#endif

}  // namespace

ModuleSearch find_default_module() {
  ModuleSearch search;
  if (const char* env = std::getenv("AUDIOCMD_MODULE"); env != nullptr && *env != '\0') {
    search.tried.emplace_back(env);
    search.found = env;
    return search;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return search;
  const fs::path dir = exe.parent_path();
  std::vector<fs::path> candidates{dir / kInstalledFromBin};
#ifdef AUDIOCMD_BUILD_MODULE
  if (fs::equivalent(dir, kBuildDir, ec)) candidates.emplace_back(kBuildModule);
#endif
  for (const fs::path& candidate : candidates) {
    const std::string path = candidate.lexically_normal().string();
    search.tried.push_back(path);
    if (fs::is_regular_file(path, ec)) {
      search.found = path;
      break;
    }
  }
  return search;
}

bool names_module(const std::string& argument) {
  const std::string name = fs::path(argument).filename().string();
  if (name.ends_with(".so") || name.find(".so.") != std::string::npos) return true;
  // Only a regular file is looked into: reading from a pipe (cmdhost <(make-script)) or a terminal
  // would take the script's first bytes.
  std::error_code ec;
  if (!fs::is_regular_file(argument, ec)) return false;
  std::ifstream in(argument, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && magic[0] == '\x7f' && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

bool in_build_tree() {
#ifdef AUDIOCMD_BUILD_MODULE
  return true;
#else
  return false;
#endif
}

}  // namespace cmdhost
