// SPDX-License-Identifier: MIT
// Linux OutputFile: the destination opened by its name for writing, as the kernel opens it, then a
// temporary file in the folder where the kernel found it, fsync, rename over it. Where the file
// system offers it, the temporary file is made without a name (O_TMPFILE) and only named just
// before the rename, so a process killed while writing leaves nothing behind; elsewhere it has a
// marked name from the start, locked while it is written (temp_name.h).
#include "platform/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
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

// The destination's open: for writing, never blocking on a FIFO with no reader (ENXIO at once
// rather than a wait without end for one), and with O_CREAT, so that the kernel's rules for files
// in shared folders apply as to a shell's `>`. It creates nothing but where a link dangles: a name
// that is not there at all gets no open of its own.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Times the destination may be found changed under open() (a name replaced between two looks at
// it) before open() gives up with EAGAIN.
constexpr int kTries = 8;

Error from_errno() {
  return fail(errno != 0 ? errno : EIO);
}

bool mode_unsupported(int error) {
  return error == EPERM || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Makes the new directory entry in `folder` durable too; a failure here loses nothing written.
void sync_folder(int folder) {
  const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Exactly `size` bytes at `at` of `fd`, read or written: 0 or an errno value.
int read_all(int fd, void* data, std::size_t size, off_t at) {
  for (auto* p = static_cast<char*>(data); size > 0;) {
    const ssize_t n = ::pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    p += n, size -= static_cast<std::size_t>(n), at += n;
  }
  return 0;
}

int write_all(int fd, const void* data, std::size_t size, off_t at) {
  for (const auto* p = static_cast<const char*>(data); size > 0;) {
    const ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    p += n, size -= static_cast<std::size_t>(n), at += n;
  }
  return 0;
}

}  // namespace

OutputFile::~OutputFile() {
  abandon();
}

// Devices, pipes and FIFOs are written write-only, through the descriptor the kernel's open gave:
// holding a read end of our own would keep a FIFO's writes from ever failing when its reader
// leaves. The writes then block as usual.
Error OutputFile::open_in_place(int fd) {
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

// A regular file behind one of our descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N), `opened`
// the kernel's write-only open of it, is written in place, whatever name the file has now (a
// deleted file has none). A descriptor open for appending is appended to, through itself, as a
// stream (no rewinding: the audio of our part cannot be rewritten). Any other is written from its
// offset on, through the file opened afresh for reading and writing (so the MP3 gets its tag frame;
// where the file's mode refuses reading, through `opened`, as a stream), and commit() sets it after
// what was written. A failure cuts the file back to its size at the open where nothing followed the
// offset.
Error OutputFile::open_descriptor(int descriptor, int opened) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  int fd = -1;
  if ((flags & O_APPEND) != 0) {
    ::close(opened);
    fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return from_errno();  // cannot open the destination
  } else {
    struct stat st;
    const off_t at = ::lseek(descriptor, 0, SEEK_CUR);
    if (at < 0 || ::fstat(opened, &st) != 0) {
      const Error e = from_errno();  // cannot find the descriptor's offset
      ::close(opened);
      return e;
    }
    origin_ = static_cast<std::uint64_t>(at);
    size_before_ = static_cast<std::uint64_t>(st.st_size);
    descriptor_ = descriptor;
    fd = ::openat(folder_, final_path_, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct stat again;
    if (fd >= 0 && (::fstat(fd, &again) != 0 || !same_file(st, again))) close_fd(fd);
    rewindable_ = fd >= 0;
    if (fd >= 0)
      ::close(opened);
    else
      fd = opened;
    if (::lseek(fd, at, SEEK_SET) < 0) {
      const Error e = from_errno();  // cannot find the descriptor's offset
      ::close(fd);
      descriptor_ = -1;
      rewindable_ = false;
      return e;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  stream_ = ::fdopen(fd, rewindable_ ? "wb+" : "wb");
  if (stream_ == nullptr) {
    const Error e = from_errno();  // cannot open the destination stream
    ::close(fd);
    descriptor_ = -1;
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

// The kernel walks the destination's name; only what its open reached is looked at afterwards. A
// name that a racer swaps between the looks (a plain file one moment, a link to the source the
// next) is looked at again from the start, and the source is compared with the file actually
// opened: the rename at commit() replaces a name in the folder held open, never the contents of a
// file, so no later swap reaches the source either.
Error OutputFile::open(const char* destination, int source) {
  abandon();
  if (destination == nullptr || destination[0] == '\0') return fail(ENOENT);      // no destination path
  if (std::strlen(destination) >= sizeof final_path_) return fail(ENAMETOOLONG);  // destination path too long
  struct stat from;
  if (source >= 0 && ::fstat(source, &from) != 0) return from_errno();  // cannot examine the source

  for (int attempt = 0; attempt < kTries; ++attempt) {
    abandon();
    const char* name = nullptr;
    folder_ = open_folder_of(destination, name);
    if (folder_ < 0) return from_errno();  // the destination's folder cannot be reached
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      abandon();
      return fail(EISDIR);  // destination is a folder
    }
    (void)copy_string(final_path_, sizeof final_path_, name);

    struct stat named;
    if (::fstatat(folder_, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        const Error e = from_errno();  // cannot examine the destination
        abandon();
        return e;
      }
      return open_temporary(nullptr);  // a new file
    }
    // Through a link, what it reaches now; a link to nothing gets its file made by the open.
    struct stat target;
    const bool reached = !S_ISLNK(named.st_mode) || ::fstatat(folder_, name, &target, 0) == 0;
    const bool dangling = !reached && errno == ENOENT;
    const int fd = ::openat(folder_, name, kOpenFlags, 0666);
    if (fd < 0) {
      const Error e = from_errno();  // the kernel's answer: EACCES, EISDIR, ENXIO, ELOOP, ...
      abandon();
      return e;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const Error e = from_errno();  // cannot examine the destination
      ::close(fd);
      abandon();
      return e;
    }
    // The open must have reached what the looks before it saw; a name swapped in between (a file
    // one moment, a link the next) is looked at again.
    struct stat again;
    const bool changed =
        reached ? !same_file(S_ISLNK(named.st_mode) ? target : named, st)
                : ::fstatat(folder_, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, named);
    if (changed) {
      ::close(fd);
      continue;
    }
    if (dangling && S_ISREG(st.st_mode) && st.st_size == 0) created_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);

    const auto refuse = [&](Error e) {
      ::close(fd);
      abandon();
      return e;
    };
    if (source >= 0 && same_file(from, st)) return refuse(fail(EINVAL, "the destination is the source"));
    const int descriptor = descriptor_named(destination);
    struct stat behind;
    if (descriptor >= 0 && ::fstat(descriptor, &behind) == 0 && same_file(behind, st)) {
      // A descriptor the process opened for itself is marked close-on-exec (the recorder's spool,
      // the audio library's, the host's); one it was given across exec cannot be.
      if ((::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) != 0)
        return refuse(fail(EINVAL, "the destination is a descriptor this process opened for itself"));
      if ((::fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY)
        return refuse(fail(EBADF, "the destination's descriptor is open only for reading"));
      if (S_ISREG(st.st_mode)) return open_descriptor(descriptor, fd);
    }
    if (S_ISBLK(st.st_mode)) return refuse(fail(EINVAL, "the destination is a block device"));
    if (!S_ISREG(st.st_mode)) return open_in_place(fd);
    if (st.st_nlink == 0) {
      // Still what the name reaches (a descriptor's link to a deleted file): there is no name to
      // replace. Else it was removed after the open, and the name is looked at again.
      if (S_ISLNK(named.st_mode) && ::fstatat(folder_, name, &again, 0) == 0 && same_file(again, st))
        return refuse(fail(ENOENT, "the destination is a deleted file"));
      ::close(fd);
      continue;
    }
    if (S_ISLNK(named.st_mode)) {
      // Reached through a link: replaced beside itself, in the folder the kernel found it in.
      int folder = -1;
      const Error located = locate_open_file(fd, st, folder, final_path_, sizeof final_path_);
      if (located.code == EAGAIN) {
        ::close(fd);
        continue;
      }
      if (!located.ok()) return refuse(located);
      close_fd(folder_);
      folder_ = folder;
    }
    ::close(fd);
    return open_temporary(&st);
  }
  abandon();
  return fail(EAGAIN, "the destination kept changing while it was opened");
}

// The temporary file ".<name>.audiocmd-part.XXXXXX" in folder_, so that the rename stays on one file
// system; `existing` is the status of the file it replaces, or null for a new one.
Error OutputFile::open_temporary(const struct stat* existing) {
  if (!temp_pattern(final_path_, temp_path_, sizeof temp_path_)) {
    abandon();
    return fail(ENAMETOOLONG);  // destination path too long
  }
  int fd = open_unnamed(folder_);
  unnamed_ = fd >= 0;
  if (fd < 0) {
    remove_orphans(folder_, temp_path_);
    fd = create_named(folder_, temp_path_);
  }
  if (fd < 0) {
    const int error = errno != 0 ? errno : EIO;
    temp_path_[0] = '\0';
    abandon();
    // Where no file can be made beside an existing destination, it cannot be replaced, though the
    // kernel let it be opened for writing (root on /proc/version): EACCES in place of the folder's
    // ENOENT, which would read as a missing file. Any other errno is the folder's.
    if (existing != nullptr && error == ENOENT)
      return fail(EACCES, "no file can be made beside the destination");
    return fail(error);  // cannot create a file in the destination folder
  }
  // The new file gets the replaced file's mode, or what fopen() would have given it. The replaced
  // file's owner is kept where we may (as root); elsewhere the file is simply ours.
  const mode_t mode = existing != nullptr ? (existing->st_mode & 07777) : (0666 & ~current_umask());
  if (existing != nullptr && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()))
    (void)!::fchown(fd, existing->st_uid, existing->st_gid);
  // Best effort where the file system keeps no modes (FAT through FUSE says ENOSYS, others EPERM
  // or EOPNOTSUPP): the file then has whatever the file system gives every file.
  if (::fchmod(fd, mode) != 0 && !mode_unsupported(errno)) {
    const Error e = from_errno();  // cannot set the destination's permissions
    ::close(fd);
    abandon();
    return e;
  }
  stream_ = ::fdopen(fd, "wb+");
  if (stream_ == nullptr) {
    const Error e = from_errno();  // cannot open the destination stream
    ::close(fd);
    abandon();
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

// The stream is never moved but to its end (truncate), so its position is the output's end.
Error OutputFile::size(std::uint64_t& bytes) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  const off_t end = ::ftello(stream_);
  if (end < 0) return from_errno();  // cannot find the end of the destination
  bytes = static_cast<std::uint64_t>(end) - origin_;
  return success();
}

Error OutputFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  if (const int e = read_all(::fileno(stream_), data, size, static_cast<off_t>(origin_ + offset)); e != 0)
    return fail(e, "cannot read back the destination");
  return success();
}

Error OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  if (const int e = write_all(::fileno(stream_), data, size, static_cast<off_t>(origin_ + offset)); e != 0)
    return fail(e, "cannot write the destination");
  return success();
}

Error OutputFile::truncate(std::uint64_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  const auto end = static_cast<off_t>(origin_ + size);
  if (::ftruncate(::fileno(stream_), end) != 0) return fail(errno, "cannot cut the destination to its size");
  if (::fseeko(stream_, end, SEEK_SET) != 0) return from_errno();  // cannot find the end of the destination
  return success();
}

Error OutputFile::commit() {
  if (stream_ == nullptr) return fail(EBADF);  // destination not open
  const int fd = ::fileno(stream_);
  errno = 0;
  Error error = std::fflush(stream_) == 0 && std::ferror(stream_) == 0 ? success() : from_errno();
  struct stat st;
  if (error.ok() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0)
    error = from_errno();  // cannot write the destination
  off_t end = -1;
  if (error.ok() && descriptor_ >= 0 && (end = ::lseek(fd, 0, SEEK_CUR)) < 0) error = from_errno();
  if (error.ok() && unnamed_) {
    // Named only now, complete and synced, just before it replaces the destination.
    error = name_unnamed(fd, folder_, temp_path_);
    if (error.ok()) unnamed_ = false;
  }
  if (!error.ok()) {
    abandon();
    return error;
  }
  // A named temporary file stays locked until it has been moved into place: a second descriptor of
  // it keeps the lock past the stream's close.
  int locked = in_place_ ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::FILE* stream = stream_;
  stream_ = nullptr;
  errno = 0;
  if (std::fclose(stream) != 0) {
    error = from_errno();  // cannot close the destination
    close_fd(locked);
    abandon();
    return error;
  }
  release_signals();
  if (in_place_) {
    // The descriptor goes on after what was written, for the output that follows it.
    if (descriptor_ >= 0) ::lseek(descriptor_, end, SEEK_SET);
    abandon();
    return success();
  }
  if (::renameat(folder_, temp_path_, folder_, final_path_) != 0) {
    error = from_errno();  // cannot replace the destination
    close_fd(locked);
    abandon();
    return error;
  }
  close_fd(locked);
  temp_path_[0] = '\0';
  close_fd(created_);
  sync_folder(folder_);
  abandon();
  return success();
}

Error OutputFile::commit_file(int fd) {
  if (stream_ == nullptr || in_place_) return fail(EBADF);  // no temporary file to stand in for
  struct stat st;
  if (::fstat(::fileno(stream_), &st) != 0) return from_errno();  // cannot examine the new file
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
  if (::fchmod(fd, st.st_mode & 07777) != 0 && !mode_unsupported(errno))
    return from_errno();  // cannot set the destination's permissions
  // A name of its own beside the destination: the temporary file's pattern, locked while named.
  char name[sizeof temp_path_];
  if (!temp_pattern(final_path_, name, sizeof name)) return fail(ENAMETOOLONG);  // destination path too long
  if (Error e = name_unnamed(fd, folder_, name)) return e;  // EXDEV: on another file system
  if (::renameat(folder_, name, folder_, final_path_) != 0) {
    const Error e = from_errno();  // cannot replace the destination
    ::unlinkat(folder_, name, 0);
    ::flock(fd, LOCK_UN);
    return e;
  }
  ::flock(fd, LOCK_UN);
  close_fd(created_);
  sync_folder(folder_);
  abandon();
  return success();
}

void OutputFile::abandon() noexcept {
  if (stream_ != nullptr) {
    // A descriptor's file is cut back to its size at the open where nothing followed our part.
    if (descriptor_ >= 0 && size_before_ <= origin_)
      (void)!::ftruncate(::fileno(stream_), static_cast<off_t>(size_before_));
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!in_place_ && !unnamed_ && temp_path_[0] != '\0' && folder_ >= 0) ::unlinkat(folder_, temp_path_, 0);
  if (created_ >= 0 && folder_ >= 0) {
    struct stat made, named;
    if (::fstat(created_, &made) == 0 && ::fstatat(folder_, final_path_, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(made, named))
      ::unlinkat(folder_, final_path_, 0);
  }
  close_fd(created_);
  close_fd(folder_);
  temp_path_[0] = '\0';
  unnamed_ = false;
  in_place_ = false;
  rewindable_ = false;
  descriptor_ = -1;
  origin_ = size_before_ = 0;
  release_signals();
}

}  // namespace audiocmd::platform
