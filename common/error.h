// Errors as values: the POSIX errno value a command reports to its host through the last-error
// channel (common/error_channel.h). 0 is success. The host sees only this number, so it is the
// true cause of the failure, kept unchanged from the layer that met it.
#pragma once

namespace audiocmd {

struct Error {
  int code = 0;  // errno value; 0 = success

  constexpr bool ok() const { return code == 0; }
  constexpr explicit operator bool() const { return code != 0; }
};

constexpr Error success() {
  return Error{};
}
constexpr Error fail(int code) {
  return Error{code};
}

}  // namespace audiocmd
