// SPDX-License-Identifier: MIT
#include "destination_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace audiocmd::platform {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on nested symbolic links

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
}

// Replaces `path` (capacity `capacity`) by the target of the symbolic link it names and sets
// `followed`; leaves it as it is when it names something else or nothing. A link's relative target
// is taken from the link's own folder.
Error follow_one_link(char* path, std::size_t capacity, bool& followed) {
  followed = false;
  struct stat st;
  if (::lstat(path, &st) != 0) {
    if (errno == ENOENT) return success();  // a new file, or a dangling link's target
    return from_errno();                    // cannot examine the destination
  }
  if (!S_ISLNK(st.st_mode)) return success();

  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n < 0) return from_errno();  // cannot read the destination link
  if (static_cast<std::size_t>(n) >= sizeof target - 1)
    return fail(ENAMETOOLONG, "destination link too long");
  target[n] = '\0';
  followed = true;
  if (target[0] == '/') {
    if (!copy_string(path, capacity, target)) return fail(ENAMETOOLONG, "destination path too long");
    return success();
  }
  // Relative target: replace the link's last path component with it.
  char* slash = std::strrchr(path, '/');
  const std::size_t keep = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  if (keep + static_cast<std::size_t>(n) + 1 > capacity)
    return fail(ENAMETOOLONG, "destination path too long");
  std::memcpy(path + keep, target, static_cast<std::size_t>(n) + 1);
  return success();
}

// The descriptor number N when `path` is one of this process's names for its descriptor N:
// /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N or /proc/<our pid>/fd/N; else -1.
int descriptor_number(const char* path) {
  char own[32];
  std::snprintf(own, sizeof own, "/proc/%d/fd/", static_cast<int>(::getpid()));
  for (const char* prefix :
       {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", static_cast<const char*>(own)}) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(path, prefix, n) != 0) continue;
    const char* digits = path + n;
    if (*digits < '0' || *digits > '9' || std::strlen(digits) > 9) return -1;
    char* end = nullptr;
    const long fd = std::strtol(digits, &end, 10);
    return *end == '\0' ? static_cast<int>(fd) : -1;
  }
  return -1;
}

}  // namespace

bool copy_string(char* out, std::size_t capacity, const char* in) {
  const std::size_t n = std::strlen(in);
  if (n >= capacity) return false;
  std::memcpy(out, in, n + 1);
  return true;
}

// Follows `path` (in place, capacity `capacity`) through symbolic links until it names something
// that is not a link, or nothing.
Error follow_links(char* path, std::size_t capacity) {
  for (int depth = 0; depth < kMaxLinks; ++depth) {
    bool followed = false;
    if (Error e = follow_one_link(path, capacity, followed)) return e;
    if (!followed) return success();
  }
  return fail(ELOOP, "too many symbolic links in the destination");
}

// The descriptor that `destination` names, through any symbolic links (/dev/stdout reads
// /proc/self/fd/1), or -1 when it names none.
int descriptor_named(const char* destination) {
  char path[4096];
  if (!copy_string(path, sizeof path, destination)) return -1;
  for (int depth = 0; depth < kMaxLinks; ++depth) {
    if (const int fd = descriptor_number(path); fd >= 0) return fd;
    bool followed = false;
    if (follow_one_link(path, sizeof path, followed) || !followed) return -1;
  }
  return -1;
}

// Where no file can be made beside an existing destination (the temporary file failed with
// `temp_errno`), the destination's own errno speaks: what opening it for writing gives (EACCES for
// a read-only file, EROFS, ...), without truncating it. The folder's errno would mislead where it
// differs: inside /proc a new file is ENOENT beside a file that plainly exists. Where even that
// open succeeds (root on /proc or /sys), the file cannot be replaced all the same: the folder's
// errno, or EACCES in place of its ENOENT.
Error existing_destination_error(int temp_errno, const char* destination) {
  const int fd = ::open(destination, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno, "cannot open the destination for writing");
  ::close(fd);
  if (temp_errno == ENOENT) return fail(EACCES, "no file can be made beside the destination");
  return fail(temp_errno, "cannot create a file in the destination folder");
}

}  // namespace audiocmd::platform
