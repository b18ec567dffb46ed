// SPDX-License-Identifier: MIT
// Linux: what a destination path names before the output file is made: the file behind its
// symbolic links, one of this process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N), and
// the errno of an existing destination beside which no file can be made. Any thread.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace audiocmd::platform {

// Copies `in` into `out` (capacity `capacity`, NUL included); false when it does not fit.
bool copy_string(char* out, std::size_t capacity, const char* in);

// Follows `path` (in place, capacity `capacity`) through symbolic links until it names something
// that is not a link, or nothing.
Error follow_links(char* path, std::size_t capacity);

// The descriptor that `destination` names, through any symbolic links (/dev/stdout reads
// /proc/self/fd/1), or -1 when it names none.
int descriptor_named(const char* destination);

// The errno to report for an existing destination when the temporary file beside it failed with
// `temp_errno` (see the definition).
Error existing_destination_error(int temp_errno, const char* destination);

}  // namespace audiocmd::platform
