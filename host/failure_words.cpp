// SPDX-License-Identifier: MIT
#include "host/failure_words.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cmdhost {

namespace {

// Which string arguments name nothing on disk.
std::string missing_paths(const std::vector<Argument>& args) {
  std::string out;
  for (const Argument& a : args) {
    // exists() is false for an empty path too, so an empty string argument is listed, as "".
    if (a.type != TypeCode::kString || exists(a.string)) continue;
    out += (out.empty() ? "" : ", ") + quoted(a.string);
  }
  return out.empty()
             ? ""
             : out + " does not exist" + (out.find(", ") == std::string::npos ? "" : " (one of them)");
}

}  // namespace

std::string file_in_the_way(const std::string& folder) {
  // Climbs from the folder towards the root. With /a/b a file, /a/b/c fails stat() and is passed
  // over, then /a/b exists without being a folder and is returned.
  for (std::string f = folder; f != "." && f != "/"; f = folder_of(f)) {
    if (exists(f) && !is_folder(f)) return f;
    // Whatever lies above an existing folder is a folder as well, so there is nothing further up
    // to find.
    if (is_folder(f)) return "";
  }
  return "";
}

std::string errno_name(int code) {
  // ENOTSUP and EOPNOTSUPP are one number on Linux; glibc names it by the socket one, the docs (and
  // the converter) by the other.
  if (code == ENOTSUP) return "ENOTSUP";
  // strerrorname_np() returns null for a number it doesn't know, which leaves the number itself as
  // the name.
  if (const char* name = strerrorname_np(code)) return name;
  return "errno " + std::to_string(code);
}

std::string printable(std::string_view s, bool keep_line_breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length of the UTF-8 sequence that starts here, 0 when none does.
    std::size_t length = c < 0x80             ? 1
                         : (c & 0xE0) == 0xC0 ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 0;
    if (length > 1) {
      // A sequence cut off by the end of the string is refused before its later bytes are looked
      // at, so neither the loop below nor the C1 test reads past the end.
      if (s.size() - i < length) length = 0;
      for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) length = 0;
      }
      if (length == 2 && c < 0xC2) length = 0;  // an overlong form of an ASCII character
    }
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {  // C1: U+0080..U+009F
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(s[i + 1]) >> 4];
      out += kHex[static_cast<unsigned char>(s[i + 1]) & 0xF];
      i += 2;
    } else if (length > 1 || (length == 1 && c >= 0x20 && c != 0x7F) || (keep_line_breaks && c == '\n')) {
      out.append(s, i, length);
      i += length;
    } else {
      // Control characters and bytes that start no sequence end up here. Only one byte is
      // consumed, so the next gets its own chance to start a character: E2 82 41 becomes
      // \xe2\x82A.
      if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
    }
  }
  return out;
}

std::string quoted(const std::string& s) {
  return "\"" + printable(s) + "\"";
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link whose target is gone counts as missing.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string missing_folder(const std::string& folder, const std::string& whose) {
  if (is_folder(folder)) return "";
  if (const std::string file = file_in_the_way(folder); !file.empty())
    return whose + " " + quoted(folder) + " cannot exist: " + quoted(file) + " is a file, not a folder";
  return whose + " " + quoted(folder) + " does not exist";
}

std::string too_long(const std::string& path) {
  std::size_t longest = 0;
  // Measures each name between slashes. For "ab/cde" the ends are 2 and 6 and the lengths 2 and 3;
  // start then becomes 7, past the size, and the loop stops. min() turns npos into the end of the
  // path.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  // The caller already knows the path was refused for its length: when no single name exceeds
  // NAME_MAX, the whole path is blamed without a check. PATH_MAX counts the terminating null,
  // hence the 1 taken off below.
  if (longest > NAME_MAX)
    return "a name in " + quoted(path) + " is " + std::to_string(longest) + " bytes long (at most " +
           std::to_string(NAME_MAX) + ")";
  return quoted(path) + " is " + std::to_string(path.size()) + " bytes long (a path may have at most " +
         std::to_string(PATH_MAX - 1) + ")";
}

std::string cannot_write(const std::string& path, const std::string& what) {
  const std::string folder = folder_of(path);
  if (is_folder(path)) return what + " " + quoted(path) + " is a folder, not a file";
  if (exists(path) && access(path.c_str(), W_OK) != 0) return "no permission to replace " + quoted(path);
  // Creating an entry takes both write and search permission on the folder. A missing folder gives
  // no words here; missing_folder() has those.
  if (is_folder(folder) && access(folder.c_str(), W_OK | X_OK) != 0)
    return "no permission to create files in the folder " + quoted(folder);
  return "";
}

Explanation generic_explanation(const std::vector<Argument>& args, int code) {
  Explanation e{std::strerror(code), ""};
  // Other errors can occur with every path present, so the disk is consulted for ENOENT alone.
  if (code == ENOENT)
    if (std::string missing = missing_paths(args); !missing.empty()) e.cause += ": " + missing;
  return e;
}

Explanation generic_failure(const std::vector<Argument>& args, int code) {
  Explanation e = generic_explanation(args, code);
  // The name goes on last, after any missing paths: No such file or directory: "a.wav" does not
  // exist (ENOENT).
  e.cause += " (" + errno_name(code) + ")";
  return e;
}

}  // namespace cmdhost
