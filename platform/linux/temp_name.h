// SPDX-License-Identifier: MIT
// Linux: the output file's temporary file beside its destination: unnamed (O_TMPFILE) where the
// file system has it, else named ".<name>.<pid>.XXXXXX" from the start, so that a later conversion
// can tell whose it is and remove those of dead processes. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/error.h"

namespace audiocmd::platform {

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting
// it, which would race with other threads creating files).
mode_t current_umask();

// Opens an unnamed file in the folder of `pattern` ("<folder>/.<name>.XXXXXX"; the folder is its
// first `folder_len` bytes), or -1 where the file system or kernel has none.
int open_unnamed(const char* pattern, std::size_t folder_len);

// Gives the unnamed file `fd` a fresh name from `pattern`, which then holds that name.
Error name_unnamed(int fd, char* pattern);

// Removes the temporary files of dead processes for the destination of `pattern`.
void remove_orphans(const char* pattern, std::size_t folder_len);

}  // namespace audiocmd::platform
