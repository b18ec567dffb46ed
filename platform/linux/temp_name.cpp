// SPDX-License-Identifier: MIT
#include "temp_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// The letters of a temporary file's random suffix (ours, and mkstemp's).
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
}

// Fills the trailing "XXXXXX" of `pattern` with random letters and digits.
void fill_random_suffix(char* pattern) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // No entropy source: fall back to something that still differs between calls and processes.
    static std::atomic<unsigned> counter{0};
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + (counter.fetch_add(1) + 1) * 40503u;
    for (unsigned char& r : random) r = static_cast<unsigned char>(v >>= 5);
  }
  char* x = pattern + std::strlen(pattern) - 6;
  for (int i = 0; i < 6; ++i) x[i] = kSuffixChars[random[i] % (sizeof kSuffixChars - 1)];
}

}  // namespace

// The process's file-creation mask, read without changing it (umask(2) can only be read by setting
// it, which would race with other threads creating files).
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

// Opens an unnamed file in the folder of `pattern` ("<folder>/.<name>.XXXXXX"), or -1 where the
// file system or kernel has none (the caller then names it from the start). Naming it later goes
// through /proc/self/fd, so that must be there too.
int open_unnamed(const char* pattern, std::size_t folder_len) {
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  char folder[4096] = ".";
  if (folder_len > 0) std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(folder_len), pattern);
  const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd;  // EOPNOTSUPP, EISDIR or EINVAL: no O_TMPFILE here
}

// Gives the unnamed file `fd` a fresh name from `pattern`, which then holds that name.
Error name_unnamed(int fd, char* pattern) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_random_suffix(pattern);
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, pattern, AT_SYMLINK_FOLLOW) == 0) return success();
    if (errno != EEXIST) return from_errno();  // cannot name the new file in the destination folder
  }
  return fail(EEXIST);  // cannot name the new file in the destination folder
}

// Where the temporary file has a name from the start, a process killed while writing leaves it
// behind. Removes those of `pattern` ("<folder>/.<name>.<pid>.XXXXXX", the one about to be used)
// whose process no longer runs: names of the same destination with any other process id, six
// letters or digits after it, that are regular files. A process id now taken by a new process
// keeps its file; one of another PID namespace writing the same folder (a container on shared
// storage) is not told apart.
void remove_orphans(const char* pattern, std::size_t folder_len) {
  const char* name = pattern + folder_len;  // ".<name>.<pid>.XXXXXX"
  const char* pid_at = std::strrchr(name, '.');
  if (pid_at == nullptr || pid_at == name) return;
  const char* dot_before_pid = pid_at - 1;
  while (dot_before_pid > name && *dot_before_pid != '.') --dot_before_pid;
  const std::size_t prefix_len = static_cast<std::size_t>(dot_before_pid - name) + 1;  // ".<name>."
  char folder[4096] = ".";
  if (folder_len > 0) std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(folder_len), pattern);
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* e = entry->d_name;
    if (std::strncmp(e, name, prefix_len) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e + prefix_len, &end, 10);
    if (end == e + prefix_len || *end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (std::strlen(end + 1) != 6 || std::strspn(end + 1, kSuffixChars) != 6) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to ask
    struct stat st;
    if (::fstatat(dir_fd, e, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ::unlinkat(dir_fd, e, 0);
  }
  ::closedir(dir);
}

}  // namespace audiocmd::platform
