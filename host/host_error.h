// SPDX-License-Identifier: MIT
// The one exception type of the host runner: a message meant for the person running the script,
// already naming what failed (file, line, command, argument, or module). main() prints it and exits.
#pragma once

#include <stdexcept>
#include <string>

namespace cmdhost {

// What kind of failure, so that main() can pick the exit status.
enum class Failure {
  kUsage = 2,   // bad command line or script text: nothing of the module was run for it
  kModule = 3,  // module file cannot be read or loaded, or its command table is unusable
};

class HostError : public std::runtime_error {
 public:
  HostError(Failure kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Failure kind() const { return kind_; }

 private:
  Failure kind_;
};

}  // namespace cmdhost
