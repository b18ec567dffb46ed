// SPDX-License-Identifier: MIT
// Spelling rules for names and paths that more than one part applies the same way: command names
// compared without regard to case (ASCII, whatever the locale), and the folder a path puts its
// file in.
#pragma once

#include <string>
#include <string_view>

namespace audiocmd {

// `s` with the ASCII letters a-z made capitals; every other byte as it is.
inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The folder a path names its file in, as the path spells it: "." when it has no '/', "/" for a
// file at the root. Trailing slashes name the same file ("a/b/" is "b" in "a").
inline std::string folder_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace audiocmd
