// SPDX-License-Identifier: MIT
// Linux: the output file's temporary file beside its destination: unnamed (O_TMPFILE) where the
// file system has it, else named ".<name>.audiocmd-part.XXXXXX" from the start. Every temporary
// file that has a name is locked (flock) by its writer from before it has that name until it is
// moved into place, so a process that ended, whatever its PID namespace, is told by its lock being
// free; the sweep removes a file of the pattern only once it holds that lock itself. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "common/error.h"

namespace audiocmd::platform {

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting
// it, which would race with other threads creating files).
mode_t current_umask();

// Writes the temporary name for the destination `name` (".<name>.audiocmd-part.XXXXXX", the name
// cut so that the whole stays within NAME_MAX) into `temp` (capacity `capacity`); false when it
// does not fit.
bool temp_pattern(const char* name, char* temp, std::size_t capacity);

// Opens an unnamed file in `folder`, or -1 where the file system or kernel has none.
int open_unnamed(int folder);

// Gives the unnamed file `fd` a fresh name in `folder` from `pattern` (see temp_pattern), which then
// holds that name; the file is locked first.
Error name_unnamed(int fd, int folder, char* pattern);

// Creates and locks a new file in `folder`, mode 0600, named from `pattern`, which then holds that
// name. -1 with errno on failure.
int create_named(int folder, char* pattern);

// Removes the temporary files of `pattern`'s destination in `folder` that no process holds.
void remove_orphans(int folder, const char* pattern);

}  // namespace audiocmd::platform
