// SPDX-License-Identifier: MIT
// Errors as values: the POSIX errno value a command reports to its host through the last-error
// channel (common/error_channel.h), with a short static reason saying which check failed. 0 is
// success. Only the errno crosses the module's ABI; the reason stays below it, for tests that must
// tell one refusal from another and for the host's messages (which link the same checks).
#pragma once

namespace audiocmd {

struct Error {
  int code = 0;                  // errno value; 0 = success
  const char* reason = nullptr;  // static text naming the failed check; null when none is known

  constexpr bool ok() const { return code == 0; }
  constexpr explicit operator bool() const { return code != 0; }
  // The reason, or "" when the failing layer gave none (a system call's errno speaks for itself).
  constexpr const char* why() const { return reason != nullptr ? reason : ""; }
};

constexpr Error success() {
  return Error{};
}
// `reason` must be a string literal (or otherwise outlive every copy of the Error).
constexpr Error fail(int code, const char* reason = nullptr) {
  return Error{code, reason};
}

}  // namespace audiocmd
