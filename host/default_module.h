// SPDX-License-Identifier: MIT
// The module cmdhost runs when the command line names none, and how it tells a module argument
// from a script argument.
#pragma once

#include <string>
#include <vector>

namespace cmdhost {

struct ModuleSearch {
  std::string found;               // "" when no candidate exists
  std::vector<std::string> tried;  // the candidates, in the order they were tried
};

// $AUDIOCMD_MODULE when it is set and not empty (taken as it stands, existing or not); otherwise
// the first file that exists of the installed module, found relative to this executable's own
// folder (so a moved install prefix still works), and, for the cmdhost of a build tree, that
// build's module.
ModuleSearch find_default_module();

// Whether the one argument before a script names a module: a regular file that starts with the ELF
// magic (a script is text and never does), or a name ending in ".so" or holding ".so." (so that a
// mistyped module path is reported as a missing module, not run as a script).
bool names_module(const std::string& argument);

// Whether this cmdhost is the one of a build tree (next to audiocmd's sources, with their
// scripts), not the installed one (host/installed/cmdhost, built without the tree's paths).
bool in_build_tree();

}  // namespace cmdhost
