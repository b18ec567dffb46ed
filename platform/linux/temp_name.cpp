// SPDX-License-Identifier: MIT
#include "temp_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audiocmd::platform {
namespace {

// What tells a temporary file of ours from a user's file beside the destination.
constexpr char kMarker[] = ".audiocmd-part.";
constexpr std::size_t kSuffix = 6;  // the random letters after the marker

// The letters of a temporary file's random suffix.
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
}

// Fills the trailing "XXXXXX" of `pattern` with random letters and digits.
void fill_random_suffix(char* pattern) {
  unsigned char random[kSuffix] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy source: fall back to something that still differs between calls and processes.
    static std::atomic<unsigned> counter{0};
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + (counter.fetch_add(1) + 1) * 40503u;
    for (unsigned char& r : random) r = static_cast<unsigned char>(v >>= 5);
  }
  char* x = pattern + std::strlen(pattern) - kSuffix;
  for (std::size_t i = 0; i < kSuffix; ++i) x[i] = kSuffixChars[random[i] % (sizeof kSuffixChars - 1)];
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock that says the file open as `fd` is being written. False only when another holder
// has it; a file system without locks (ENOLCK, EOPNOTSUPP, ...) leaves the file unlocked, which
// then no sweep removes either.
bool lock(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

}  // namespace

mode_t current_umask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      buf[n] = '\0';
      if (const char* p = std::strstr(buf, "\nUmask:"))
        return static_cast<mode_t>(std::strtoul(p + 7, nullptr, 8));
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

bool temp_pattern(const char* name, char* temp, std::size_t capacity) {
  // The name part is cut at 200 bytes, so that the whole stays within NAME_MAX (255).
  const int len = std::snprintf(temp, capacity, ".%.200s%sXXXXXX", name, kMarker);
  return len > 0 && static_cast<std::size_t>(len) < capacity;
}

// Naming the file later goes through /proc/self/fd, so that must be there too.
int open_unnamed(int folder) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);  // EOPNOTSUPP, EISDIR, ...: none here
}

Error name_unnamed(int fd, int folder, char* pattern) {
  (void)lock(fd);  // no one else can reach a file without a name to hold its lock
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_random_suffix(pattern);
    if (::linkat(AT_FDCWD, proc, folder, pattern, AT_SYMLINK_FOLLOW) == 0) return success();
    if (errno != EEXIST) return from_errno();  // cannot name the new file in the destination folder
  }
  return fail(EEXIST);  // cannot name the new file in the destination folder
}

// A sweep can open the new file and take its lock between its creation and ours; it then removes
// the name, and another is tried.
int create_named(int folder, char* pattern) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_random_suffix(pattern);
    const int fd =
        ::openat(folder, pattern, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    struct stat opened, named;
    if (lock(fd) && ::fstat(fd, &opened) == 0 &&
        ::fstatat(folder, pattern, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
      return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Where the temporary file has a name from the start, a process killed while writing leaves it
// behind. Removes those of `pattern`'s destination: regular files named by the pattern with any
// six letters or digits, whose lock can be taken, so no process is writing them. The file is
// checked to be the one locked just before its name is removed.
void remove_orphans(int folder, const char* pattern) {
  const std::size_t prefix = std::strlen(pattern) - kSuffix;  // ".<name>.audiocmd-part."
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const char* e = entry->d_name;
    if (std::strncmp(e, pattern, prefix) != 0 || std::strlen(e) != prefix + kSuffix ||
        std::strspn(e + prefix, kSuffixChars) != kSuffix)
      continue;
    struct stat named, opened;
    if (::fstatat(listed, e, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    int fd = ::openat(listed, e, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
      fd = ::openat(listed, e, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::fstatat(listed, e, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
      ::unlinkat(listed, e, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace audiocmd::platform
