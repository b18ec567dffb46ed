// SPDX-License-Identifier: MIT
// The commands of a module for people: one row a command with its parameters (by name where the
// profile knows them, with their type codes), as --help and the prompt's help show them.
#pragma once

#include <ostream>
#include <vector>

#include "host/command_table.h"
#include "host/profile.h"

namespace cmdhost {

void print_commands(std::ostream& out, const std::vector<CommandEntry>& entries, const Profile& profile);

}  // namespace cmdhost
