// SPDX-License-Identifier: MIT
#include "destination_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace audiocmd::platform {
namespace {

// The number in `digits` when it is nothing but one (at most 9 digits), else -1.
int number(const char* digits) {
  // strtol would skip leading spaces and take a sign, so the first character must be a digit; nine
  // digits always fit an int. "12a" stops at the 'a' and gives -1.
  if (*digits < '0' || *digits > '9' || std::strlen(digits) > 9) return -1;
  char* end = nullptr;
  const long n = std::strtol(digits, &end, 10);
  return *end == '\0' ? static_cast<int>(n) : -1;
}

}  // namespace

bool copy_string(char* out, std::size_t capacity, const char* in) {
  const std::size_t n = std::strlen(in);
  if (n >= capacity) return false;
  std::memcpy(out, in, n + 1);
  return true;
}

int open_folder_of(const char* path, const char*& name) {
  const char* slash = std::strrchr(path, '/');
  // Points into `path`, so it is valid only as long as that is; "dir/" gives an empty name.
  name = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char folder[4096];
  // For "/a" the slash itself is the folder, so one byte is kept; "/tmp/a" keeps the four of
  // "/tmp".
  const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
  if (length >= sizeof folder) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(folder, path, length);
  folder[length] = '\0';
  return ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Error locate_open_file(int fd, const struct stat& st, int& folder, char* name, std::size_t capacity) {
  char proc[64], path[4096];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(proc, path, sizeof path - 1);
  if (n < 0) return fail(errno, "cannot tell where the destination is");
  // readlink cuts a long path without an error and adds no NUL, so a completely filled buffer
  // counts as too long.
  if (static_cast<std::size_t>(n) >= sizeof path - 1) return fail(ENAMETOOLONG, "destination path too long");
  path[n] = '\0';
  // A pipe or socket reads as "pipe:[N]" or "socket:[N]", with no leading slash.
  if (path[0] != '/') return fail(EAGAIN, "the destination has no path");
  const char* base = nullptr;
  const int opened = open_folder_of(path, base);
  if (opened < 0) return fail(errno == ENOENT ? EAGAIN : errno, "cannot open the destination's folder");
  struct stat named;
  // Device and inode must both match, since inode numbers are unique only within one file system.
  // A deleted file's link text ends in " (deleted)", which normally names nothing.
  if (::fstatat(opened, base, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino) {
    ::close(opened);
    return fail(EAGAIN, "the destination moved while it was opened");
  }
  if (!copy_string(name, capacity, base)) {
    ::close(opened);
    return fail(ENAMETOOLONG, "destination path too long");
  }
  // Set only on success; the caller then closes it.
  folder = opened;
  return success();
}

int descriptor_named(const char* destination) {
  static const struct {
    const char* name;
    int fd;
  } kStandard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
  for (const auto& s : kStandard)
    if (std::strcmp(destination, s.name) == 0) return s.fd;
  char own[32];
  std::snprintf(own, sizeof own, "/proc/%d/fd/", static_cast<int>(::getpid()));
  for (const char* prefix :
       {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", static_cast<const char*>(own)}) {
    const std::size_t n = std::strlen(prefix);
    // The whole rest must be a number: "/dev/fd/3" gives 3, "/dev/fd/3/x" gives -1.
    if (std::strncmp(destination, prefix, n) == 0) return number(destination + n);
  }
  return -1;
}

}  // namespace audiocmd::platform
