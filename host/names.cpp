// SPDX-License-Identifier: MIT
#include "host/names.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace cmdhost {

std::string nearest_name(std::string_view name, const std::vector<std::string>& candidates) {
  const std::string a = upper(name);
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string& candidate : candidates) {
    const std::string b = upper(candidate);
    // Edit distance with adjacent transpositions (optimal string alignment), three rows.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      current[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
          current[j] = std::min(current[j], before[j - 2] + 1);
      }
      before.swap(previous);
      previous.swap(current);
    }
    const std::size_t distance = previous[b.size()];
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  const std::size_t limit = std::max<std::size_t>(1, std::max(a.size(), best.size()) / 3);
  if (best_distance <= limit) return best;
  // A name cut short (STOP for STOPANDSAVE) is far from the whole by edit distance: the one name it
  // begins, if there is only one.
  std::string begun;
  for (const std::string& candidate : candidates) {
    if (a.size() < 2 || !upper(candidate).starts_with(a)) continue;
    if (!begun.empty()) return "";
    begun = candidate;
  }
  return begun;
}

}  // namespace cmdhost
