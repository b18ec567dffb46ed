// SPDX-License-Identifier: MIT
// Linux OutputFile: a temporary file beside the destination, fsync, rename over it. Where the
// file system offers it, the temporary file is made without a name (O_TMPFILE) and only named just
// before the rename, so a process killed while writing leaves nothing behind; elsewhere it is a
// mkstemp file from the start.
#include "platform/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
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

constexpr int kMaxLinks = 40;  // as the kernel's own limit on nested symbolic links

// The letters of a temporary file's random suffix (ours, and mkstemp's).
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
}

bool copy_string(char* out, std::size_t capacity, const char* in) {
  const std::size_t n = std::strlen(in);
  if (n >= capacity) return false;
  std::memcpy(out, in, n + 1);
  return true;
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

bool mode_unsupported(int error) {
  return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

// Makes the new directory entry of `path` durable too; a failure here loses nothing already written.
void sync_folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  char folder[4096] = ".";
  if (slash == path) {
    std::strcpy(folder, "/");
  } else if (slash != nullptr) {
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - path), path);
  }
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

bool is_same_file(std::FILE* source, const char* destination) {
  struct stat in, out;
  if (source == nullptr || destination == nullptr) return false;
  if (::fstat(::fileno(source), &in) != 0 || ::stat(destination, &out) != 0) return false;
  return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

OutputFile::~OutputFile() {
  abandon();
}

// Devices and FIFOs are opened write-only: holding a read end of our own would keep a FIFO's
// writes from ever failing when its reader leaves. A FIFO with no reader is ENXIO at once rather
// than a wait without end for one; the writes then block as usual.
Error OutputFile::open_in_place() {
  const int fd = ::open(final_path_, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return from_errno();  // cannot open the destination (ENXIO: a FIFO with no reader)
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    const Error e = from_errno();  // cannot open the destination stream
    ::close(fd);
    return e;
  }
  in_place_ = true;
  hold_signals();
  return success();
}

// A regular file reached through one of our descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N)
// is written in place, as that descriptor's file, whatever name the file has now: a deleted file
// has none (its link reads "name (deleted)"), and its folder is not the one the link is in. A
// descriptor open for appending is appended to, through itself, as a stream (no rewinding: the
// audio of our part cannot be rewritten). Any other is opened afresh for reading and writing
// through /proc/self/fd, truncated, as fopen() of the name does, so the MP3 gets its tag frame;
// where the file's mode refuses that, the descriptor itself is written from the file's start.
Error OutputFile::open_descriptor(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return from_errno();  // cannot examine the destination's descriptor
  if ((flags & O_ACCMODE) == O_RDONLY)
    return fail(EBADF, "the destination's descriptor is open only for reading");
  const bool append = (flags & O_APPEND) != 0;
  int fd = -1;
  if (!append) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", descriptor);
    fd = ::open(proc, O_RDWR | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  }
  rewindable_ = fd >= 0;
  if (fd < 0) {
    fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return from_errno();  // cannot open the destination
    if (!append && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0)) {
      const Error e = from_errno();  // cannot truncate the destination
      ::close(fd);
      return e;
    }
  }
  stream_ = ::fdopen(fd, rewindable_ ? "wb+" : "wb");
  if (stream_ == nullptr) {
    const Error e = from_errno();  // cannot open the destination stream
    ::close(fd);
    rewindable_ = false;
    return e;
  }
  enlarge_buffer();
  in_place_ = true;
  hold_signals();
  return success();
}

// A write to a pipe or FIFO whose reader has left raises SIGPIPE, and a write past the process's
// file-size limit (ulimit -f) raises SIGXFSZ; by default each ends the host. While the stream is
// open both are held on this thread (the one that writes, where the kernel sends them), so the
// write fails with EPIPE or EFBIG instead; when it closes, a signal that our writes raised is taken
// off the thread unseen and the thread's mask is as it was.
void OutputFile::hold_signals() noexcept {
  sigset_t held, old, pending;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  if (::pthread_sigmask(SIG_BLOCK, &held, &old) != 0) return;
  const bool got_pending = ::sigpending(&pending) == 0;
  sigpipe_was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  sigpipe_was_pending_ = got_pending && sigismember(&pending, SIGPIPE) == 1;
  sigxfsz_was_blocked_ = sigismember(&old, SIGXFSZ) == 1;
  sigxfsz_was_pending_ = got_pending && sigismember(&pending, SIGXFSZ) == 1;
  signals_held_ = true;
}

void OutputFile::release_signals() noexcept {
  if (!signals_held_) return;
  signals_held_ = false;
  const int saved_errno = errno;
  const struct {
    int signal;
    bool was_blocked, was_pending;
  } held[] = {{SIGPIPE, sigpipe_was_blocked_, sigpipe_was_pending_},
              {SIGXFSZ, sigxfsz_was_blocked_, sigxfsz_was_pending_}};
  for (const auto& h : held) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, h.signal);
    if (!h.was_pending) {
      // One at most: a pending signal is not queued twice.
      const timespec now = {0, 0};
      (void)::sigtimedwait(&only, nullptr, &now);
    }
    if (!h.was_blocked) ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  }
  errno = saved_errno;
}

Error OutputFile::open(const char* destination) {
  abandon();
  if (destination == nullptr || destination[0] == '\0') return fail(ENOENT);  // no destination path
  if (!copy_string(final_path_, sizeof final_path_, destination))
    return fail(ENAMETOOLONG);  // destination path too long

  if (const int descriptor = descriptor_named(final_path_); descriptor >= 0) {
    struct stat st;
    if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode)) return open_descriptor(descriptor);
  }

  // What the name reaches decides how it is written. Anything but a regular file or a folder (a
  // device, a FIFO, a pipe behind /dev/stdout) is written in place through the name as given: a
  // /dev/fd or /proc link to a pipe has no path of its own to follow.
  struct stat st;
  if (::stat(final_path_, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);  // destination is a folder
    return open_in_place();
  }

  if (Error e = follow_links(final_path_, sizeof final_path_)) return e;
  const bool exists = ::stat(final_path_, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(EISDIR);      // destination is a folder
  if (exists && !S_ISREG(st.st_mode)) return open_in_place();  // became a device or FIFO meanwhile

  // Temporary file "<folder>/.<name>.<pid>.XXXXXX" beside the destination, so rename() stays on
  // one file system; the process id says whose it is (remove_orphans()).
  const char* slash = std::strrchr(final_path_, '/');
  const std::size_t folder_len = slash != nullptr ? static_cast<std::size_t>(slash - final_path_) + 1 : 0;
  const char* name = final_path_ + folder_len;
  if (name[0] == '\0') return fail(EISDIR);  // destination is a folder
  // The name part is cut so that the temporary name stays within NAME_MAX.
  const int len =
      std::snprintf(temp_path_, sizeof temp_path_, "%.*s.%.200s.%d.XXXXXX", static_cast<int>(folder_len),
                    final_path_, name, static_cast<int>(::getpid()));
  if (len < 0 || static_cast<std::size_t>(len) >= sizeof temp_path_) {
    temp_path_[0] = '\0';
    return fail(ENAMETOOLONG);  // destination path too long
  }

  int fd = open_unnamed(temp_path_, folder_len);
  unnamed_ = fd >= 0;
  if (fd < 0) {
    remove_orphans(temp_path_, folder_len);
    fd = ::mkostemp(temp_path_, O_CLOEXEC);
  }
  if (fd < 0) {
    const Error e = exists ? existing_destination_error(errno, final_path_) : from_errno();
    temp_path_[0] = '\0';
    return e;
  }
  // mkstemp creates mode 0600; give the file the replaced file's mode, or what fopen() would have.
  // The replaced file's owner is kept where we may (as root); elsewhere the file is simply ours.
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
  if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  // Best effort where the file system keeps no modes (FAT through FUSE says ENOSYS, others EPERM
  // or EOPNOTSUPP): the file then has whatever the file system gives every file.
  if (::fchmod(fd, mode) != 0 && !mode_unsupported(errno)) {
    const Error e = from_errno();  // cannot set the destination's permissions
    ::close(fd);
    if (!unnamed_) ::unlink(temp_path_);
    temp_path_[0] = '\0';
    unnamed_ = false;
    return e;
  }
  stream_ = ::fdopen(fd, "wb+");
  if (stream_ == nullptr) {
    const Error e = from_errno();  // cannot open the destination stream
    ::close(fd);
    if (!unnamed_) ::unlink(temp_path_);
    temp_path_[0] = '\0';
    unnamed_ = false;
    return e;
  }
  enlarge_buffer();
  in_place_ = false;
  rewindable_ = true;
  hold_signals();
  return success();
}

Error OutputFile::write(const void* data, std::size_t size) {
  if (stream_ == nullptr) return fail(EBADF, "destination not open");
  errno = 0;
  if (std::fwrite(data, 1, size, stream_) != size)
    return fail(errno != 0 ? errno : EIO, "cannot write the destination");
  return success();
}

Error OutputFile::flush() {
  if (stream_ == nullptr) return fail(EBADF, "destination not open");
  errno = 0;
  if (std::fflush(stream_) != 0) return fail(errno != 0 ? errno : EIO, "cannot write the destination");
  return success();
}

Error OutputFile::truncate(std::uint64_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  errno = 0;
  if (std::fflush(stream_) != 0) return from_errno();  // cannot write the destination
  if (::ftruncate(::fileno(stream_), static_cast<off_t>(size)) != 0)
    return fail(errno, "cannot cut the destination to its size");
  return success();
}

Error OutputFile::commit() {
  if (stream_ == nullptr) return fail(EBADF);  // destination not open
  std::FILE* stream = stream_;
  stream_ = nullptr;

  errno = 0;
  bool ok = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  Error error = ok ? success() : from_errno();  // cannot write the destination
  struct stat st;
  const bool regular = ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
  if (ok && regular && ::fsync(::fileno(stream)) != 0) {
    ok = false;
    error = from_errno();  // cannot write the destination
  }
  if (ok && unnamed_) {
    // Named only now, complete and synced, just before it replaces the destination.
    error = name_unnamed(::fileno(stream), temp_path_);
    ok = error.ok();
    if (ok) unnamed_ = false;
  }
  errno = 0;
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    error = from_errno();  // cannot close the destination
  }
  if (!ok) {
    abandon();
    return error;
  }
  release_signals();
  if (in_place_) {
    in_place_ = false;
    return success();
  }

  if (::rename(temp_path_, final_path_) != 0) {
    error = from_errno();  // cannot replace the destination
    abandon();
    return error;
  }
  temp_path_[0] = '\0';
  sync_folder_of(final_path_);
  return success();
}

Error OutputFile::commit_file(int fd) {
  if (stream_ == nullptr || in_place_) return fail(EBADF);  // no temporary file to stand in for
  struct stat st;
  if (::fstat(::fileno(stream_), &st) != 0) return from_errno();  // cannot examine the new file
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, st.st_mode & 07777) != 0 && !mode_unsupported(errno))
    return from_errno();  // cannot set the destination's permissions
  // A name of its own beside the destination: the temporary file's pattern.
  char name[sizeof temp_path_];
  std::memcpy(name, temp_path_, sizeof name);
  const std::size_t len = std::strlen(name);
  if (len < 6) return fail(EINVAL);  // no temporary name to follow
  std::memcpy(name + len - 6, "XXXXXX", 6);
  if (Error e = name_unnamed(fd, name)) return e;  // EXDEV: on another file system
  if (::rename(name, final_path_) != 0) {
    const Error e = from_errno();  // cannot replace the destination
    ::unlink(name);
    return e;
  }
  abandon();
  sync_folder_of(final_path_);
  return success();
}

void OutputFile::abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!in_place_ && !unnamed_ && temp_path_[0] != '\0') ::unlink(temp_path_);
  temp_path_[0] = '\0';
  unnamed_ = false;
  in_place_ = false;
  rewindable_ = false;
  release_signals();
}

}  // namespace audiocmd::platform
