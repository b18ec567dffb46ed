// SPDX-License-Identifier: MIT
// Linux OutputFile: a temporary file beside the destination, fsync, rename over it. Where the
// file system offers it, the temporary file is made without a name (O_TMPFILE) and only named just
// before the rename, so a process killed while writing leaves nothing behind; elsewhere it is a
// mkstemp file from the start.
#include "platform/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "destination_path.h"
#include "temp_name.h"

namespace audiocmd::platform {
namespace {

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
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
