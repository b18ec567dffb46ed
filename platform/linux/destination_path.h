// SPDX-License-Identifier: MIT
// Linux: where a destination path leads, as the kernel resolves it: the folder it names a file in,
// the folder and name of a file the kernel reached through links, and the descriptor of this
// process that the path spells. Any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "common/error.h"

namespace audiocmd::platform {

// Copies `in` into `out` (capacity `capacity`, NUL included); false when it does not fit.
bool copy_string(char* out, std::size_t capacity, const char* in);

// Opens the folder of `path` (what comes before its last '/', or "." without one) as the kernel
// resolves it, as an O_PATH descriptor, and points `name` at the part after that '/'. -1 with errno
// on failure.
int open_folder_of(const char* path, const char*& name);

// The folder and the name of the regular file open as `fd` (whose status is `st`), as the kernel
// names what it opened: the folder is opened (O_PATH) into `folder` and the name copied into `name`
// (capacity `capacity`). Fails with EAGAIN when that name no longer leads to this file (it was
// moved or replaced meanwhile).
Error locate_open_file(int fd, const struct stat& st, int& folder, char* name, std::size_t capacity);

// The descriptor N that `destination` spells as this process's own name for it: /dev/fd/N,
// /proc/self/fd/N, /proc/thread-self/fd/N, /proc/<our pid>/fd/N, or /dev/stdin, /dev/stdout and
// /dev/stderr (0, 1, 2); else -1. Only the spelling is read: what the name leads to is what the
// kernel's open of it reaches.
int descriptor_named(const char* destination);

}  // namespace audiocmd::platform
