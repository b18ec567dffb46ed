// SPDX-License-Identifier: MIT
// What the core of cmdhost knows of a module beyond its command table comes through a Profile: the
// names of the commands' parameters, and, for a session, a watch on each command's call (what it
// does to the state the module keeps, what would be lost by ending, the words for a failure). The
// core knows no command; the base class is what it knows of any module (nothing to keep, the
// generic words for a failure). host/audiocmd_profile.h is the audiocmd module's profile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/checker.h"
#include "host/command_table.h"
#include "host/console.h"
#include "host/failure_words.h"
#include "host/loaded_module.h"

namespace cmdhost {

// Follows the calls of one session.
class SessionWatch {
 public:
  virtual ~SessionWatch() = default;

  // Before a command's call. False when the step must not run (the watch has said why on the
  // console).
  virtual bool before(const Step&) { return true; }

  // After the call returned `code` (errno; 0 for success): the failure's words when it failed.
  virtual Explanation after(const Step& step, int code) {
    return code == 0 ? Explanation{} : generic_failure(step.args, code);
  }

  // The file the call reads from start to end, for the progress line.
  virtual std::optional<std::string> source_of(const Step&) const { return std::nullopt; }

  // Whether ending now would lose something the module holds (an unsaved take).
  virtual bool at_stake() const { return false; }

  // Whether something was saved to a rescue file in this session.
  virtual bool rescued() const { return false; }

  // Saves what is at stake to a new file, saying so on the console after `lead` (why it is saved).
  // Returns the path, or "" when nothing was saved.
  virtual std::string rescue(const std::string& /*lead*/) { return ""; }
};

class Profile {
 public:
  virtual ~Profile() = default;

  // The names of `entry`'s parameters, in order; empty when the profile does not know them.
  virtual std::vector<std::string> parameter_names(const CommandEntry&) const { return {}; }

  // A watch for a session that runs `entries` of `module`, writing to `console` (all three outlive it).
  virtual std::unique_ptr<SessionWatch> watch(const LoadedModule&, const std::vector<CommandEntry>&,
                                              const Console&) const {
    return std::make_unique<SessionWatch>();
  }
};

}  // namespace cmdhost
