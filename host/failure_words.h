// SPDX-License-Identifier: MIT
// Words for a failed command that any module's commands can use: errno's name, what the host sees
// on disk at a path (a missing folder, a file in the way, a name too long, no permission), and the
// explanation of a command cmdhost has no table for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "host/arguments.h"

namespace cmdhost {

struct Explanation {
  std::string cause;  // what failed, in words (ends with errno's name in parentheses)
  std::string hint;   // what to do about it; may be empty
};

// The symbolic name of an errno value ("ENOENT"), or its number as text.
std::string errno_name(int code);

// `s` as it can be shown on a terminal: control characters (C0, DEL, and C1 as UTF-8 encodes
// them) and bytes that are no UTF-8 written as escapes (\t, \n, \r, \x1b, \u009b), so that a
// name cannot move the cursor, retitle the window or hide what is shown after it. With
// `keep_line_breaks`, '\n' stays (a message of several lines). A backslash stays as it is, so
// that printable(printable(s)) is printable(s).
std::string printable(std::string_view s, bool keep_line_breaks = false);

// printable(s) in double quotes.
std::string quoted(const std::string& s);
bool exists(const std::string& path);
bool is_folder(const std::string& path);

using audiocmd::folder_of;

// The first folder on the way to `folder` that exists as something other than a folder (a file
// where the path needs a folder), or "".
std::string file_in_the_way(const std::string& folder);

// Words for a folder that cannot hold a new file because it (or a folder above it) is missing or is
// a file; empty when the folder exists. `whose`: "the folder", "the source's folder", ...
std::string missing_folder(const std::string& folder, const std::string& whose);

// Words for a path whose length the system refuses.
std::string too_long(const std::string& path);

// Words for a file that could not be created or replaced at `path`; empty when nothing is seen.
std::string cannot_write(const std::string& path, const std::string& what);

// strerror's text and, for ENOENT, which string arguments name nothing on disk.
Explanation generic_explanation(const std::vector<Argument>& args, int code);

// generic_explanation() with errno's name after the cause: the words for a failed command cmdhost
// has no table for.
Explanation generic_failure(const std::vector<Argument>& args, int code);

}  // namespace cmdhost
