// SPDX-License-Identifier: MIT
// Names as people type them: the suggestion for a mistyped name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace cmdhost {

using audiocmd::upper;

// The candidate nearest to `name` by edit distance without regard to case, when it is near enough to
// be a likely typo, or else the one candidate that `name` begins; empty otherwise.
std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace cmdhost
