// SPDX-License-Identifier: MIT
// A command module for testing the host: commands of mixed signatures that append what they receive
// to the file named by $CMDTEST_LOG, one line per call, so a test can prove every argument arrived
// intact. Integers are logged in decimal, strings as S<length>:<bytes>.
//
// Compile definitions give the broken variants: CMDTEST_NO_TABLE (no ".cmdtable" section),
// CMDTEST_MISSING_EXPORT (an entry whose export does not exist), CMDTEST_BAD_TYPE (an entry with an
// unknown type code), CMDTEST_FOREIGN_EXPORT (an entry naming a C library function),
// CMDTEST_DATA_EXPORT (an entry naming a variable).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/string_block.h"
#include "host/core_data.h"

namespace {

void log_line(const std::string& line) {
  const char* path = std::getenv("CMDTEST_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string arg(std::int32_t v) {
  return " L" + std::to_string(v);
}
std::string arg(std::uint32_t v) {
  return " D" + std::to_string(v);
}
std::string arg(const char* s) {
  return s == nullptr ? " S(null)" : " S" + std::to_string(std::strlen(s)) + ":" + s;
}

template <typename... Args>
void record(const char* name, Args... args) {
  log_line((std::string(name) + ... + arg(args)));
  errno = 0;
}

#ifndef CMDTEST_NO_TABLE
constexpr const char* kStrings[] = {
    "",
    "NONE%0%cmdtest_none",
    "ONEL%L%cmdtest_l",
    "ONED%D%cmdtest_d",
    "ONES%S%cmdtest_s",
    "LDL%LDL%cmdtest_ldl",
    "SS%SS%cmdtest_ss",
    "DLSD%DLSD%cmdtest_dlsd",
    // More arguments than x86-64 passes in registers, so some go on the stack.
    "MANY%LDSLDSLD%cmdtest_many",
    "FAIL%L%cmdtest_fail",
    "CORE%0%cmdtest_core",
#if defined(CMDTEST_MISSING_EXPORT)
    "GHOST%L%cmdtest_ghost",
#elif defined(CMDTEST_BAD_TYPE)
    "BADTYPE%LX%cmdtest_l",
#elif defined(CMDTEST_FOREIGN_EXPORT)
    "FOREIGN%S%puts",
#elif defined(CMDTEST_DATA_EXPORT)
    "DATA%0%cmdtest_data",
#endif
    "",
};
__attribute__((section(AUDIOCMD_COMMAND_TABLE_SECTION), used, retain)) constexpr auto kTable =
    audiocmd::string_block::encode<audiocmd::string_block::size(kStrings)>(kStrings, 200, 2057);
#endif

const void* g_core_data = nullptr;

}  // namespace

#define CMDTEST_EXPORT __attribute__((visibility("default")))

// Plug-in entries, under their C++ names as a real module exports them.
CMDTEST_EXPORT void Constructor() noexcept {
  log_line("Constructor");
}
CMDTEST_EXPORT void Destructor() noexcept {
  log_line("Destructor");
}
CMDTEST_EXPORT void ReceiveCoreDataPtr(void* core) noexcept {
  g_core_data = core;
  log_line(core == nullptr ? "ReceiveCoreDataPtr null" : "ReceiveCoreDataPtr set");
}

extern "C" {
CMDTEST_EXPORT int cmdtest_data = 0;
CMDTEST_EXPORT void cmdtest_none() noexcept {
  record("NONE");
}
CMDTEST_EXPORT void cmdtest_l(std::int32_t a) noexcept {
  record("ONEL", a);
}
CMDTEST_EXPORT void cmdtest_d(std::uint32_t a) noexcept {
  record("ONED", a);
}
CMDTEST_EXPORT void cmdtest_s(const char* a) noexcept {
  record("ONES", a);
}
CMDTEST_EXPORT void cmdtest_ldl(std::int32_t a, std::uint32_t b, std::int32_t c) noexcept {
  record("LDL", a, b, c);
}
CMDTEST_EXPORT void cmdtest_ss(const char* a, const char* b) noexcept {
  record("SS", a, b);
}
CMDTEST_EXPORT void cmdtest_dlsd(std::uint32_t a, std::int32_t b, const char* c, std::uint32_t d) noexcept {
  record("DLSD", a, b, c, d);
}
CMDTEST_EXPORT void cmdtest_many(std::int32_t a, std::uint32_t b, const char* c, std::int32_t d,
                                 std::uint32_t e, const char* f, std::int32_t g, std::uint32_t h) noexcept {
  record("MANY", a, b, c, d, e, f, g, h);
}
// Reports failure through errno, as the module's command functions do.
CMDTEST_EXPORT void cmdtest_fail(std::int32_t code) noexcept {
  record("FAIL", code);
  errno = code;
}
// Logs whether the pointer it was given is the host's core data.
CMDTEST_EXPORT void cmdtest_core() noexcept {
  const auto* core = static_cast<const cmdhost::CoreData*>(g_core_data);
  log_line(core != nullptr && std::memcmp(core->magic, "CMDHOST", 8) == 0 ? "CORE cmdhost" : "CORE unknown");
  errno = 0;
}
}
