// Errors as values: a POSIX errno value that the command reports to its host, a short static
// message for people reading test output, and the native error code of the layer that failed
// (an ALSA, MCI or encoder return value; 0 when there is none).
#pragma once

namespace audiocmd {

struct Error {
  int code = 0;                   // errno value; 0 = success
  const char* message = nullptr;  // static string, never owned
  long native = 0;                // the failing layer's own error code, for diagnostics

  constexpr bool ok() const { return code == 0; }
  constexpr explicit operator bool() const { return code != 0; }
};

constexpr Error success() {
  return Error{};
}
constexpr Error fail(int code, const char* message, long native = 0) {
  return Error{code, message, native};
}

}  // namespace audiocmd
