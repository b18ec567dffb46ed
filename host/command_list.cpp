// SPDX-License-Identifier: MIT
#include "host/command_list.h"

#include <algorithm>
#include <iomanip>

namespace cmdhost {

// Prints one aligned row per command, using a first pass over the names to find the column width.
// The profile's parameter names are used only when their number matches the entry's parameters;
// otherwise the type codes stand alone.
void print_commands(std::ostream& out, const std::vector<CommandEntry>& entries, const Profile& profile) {
  std::size_t width = 0;
  for (const CommandEntry& e : entries) width = std::max(width, e.name.size());
  for (const CommandEntry& e : entries) {
    const std::vector<std::string> names = profile.parameter_names(e);
    const bool named = names.size() == e.parameters.size();
    std::string params;
    for (std::size_t i = 0; i < e.parameters.size(); ++i) {
      const TypeCode code = e.parameters[i];
      // With the name "file" a string parameter reads "file (S, string)"; without names it reads
      // "S (string)".
      params += (params.empty() ? "" : ", ") + (named ? names[i] + " (" : "") +
                std::string(1, static_cast<char>(code)) + (named ? ", " : " (") +
                type_code_description(code) + ")";
    }
    out << "  " << std::left << std::setw(static_cast<int>(width + 2)) << e.name
        << (params.empty() ? "no arguments" : params) << '\n';
  }
}

}  // namespace cmdhost
