// SPDX-License-Identifier: MIT
// A file written so that it only ever appears at its path complete: data goes to a new temporary
// file in the destination's folder, which replaces the destination only on commit(). A failure,
// or an OutputFile destroyed without commit(), leaves any existing destination untouched and no
// temporary file behind.
//
// The destination is opened by the name given, for writing, as the system opens it: the kernel
// follows its links and applies its rules to them and to the file (on Linux
// fs.protected_symlinks, fs.protected_regular and the file's permissions, as for `cp` or a shell's
// `>`), and a failure is the kernel's errno. What that open reached decides how it is written:
// - the file open as the source given to open(): refused (EINVAL);
// - a block device (Linux): refused (EINVAL), nothing written;
// - a regular file: replaced as above, in the folder the kernel found it in (a link to it stays a
//   link); a file without a name (a deleted file reached through /proc/<pid>/fd/N) is ENOENT;
// - a character device, a FIFO or a pipe: opened write-only and written in place;
// - Linux: a descriptor of this process named as such (/dev/stdout, /dev/fd/N, /proc/self/fd/N):
//   one the process opened for itself (close-on-exec: the recorder's spool, the audio library's,
//   the host's) is refused (EINVAL); one it was given (a shell's `>` or `3>`) is written in place,
//   from the descriptor's offset on, and the descriptor is left after what was written (appended to
//   where it appends), so output written through it before and after stays intact.
// A reader that leaves makes the writes fail with EPIPE, never SIGPIPE. Nor does a file-size limit
// (ulimit -f) raise SIGXFSZ: the write fails with EFBIG.
// One implementation per platform (platform/<platform>/output_file.cpp). Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "common/error.h"

struct stat;

namespace audiocmd::platform {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandon() unless committed

  // Opens the temporary file as a read-write binary stream, or the destination itself (see above)
  // as a write-only one. `source`, when not -1, is a descriptor (on Windows a C runtime one) of the
  // file the output is made from: a destination that is that file, however it is reached and
  // whatever the name showed a moment before, is refused with EINVAL.
  Error open(const char* destination, int source = -1);

  // The open stream, or null before open() and after commit()/abandon(). Owned by this object.
  std::FILE* stream() const { return stream_; }

  // True when open() found a device, a FIFO or a descriptor's file and the stream writes straight
  // into it, with no temporary file.
  bool in_place() const { return in_place_; }

  // True when what was written can be read back and written again (read_at, write_at, truncate): a
  // temporary file, or a descriptor's file that can be opened for reading and writing. False for
  // devices, pipes, FIFOs and appending descriptors.
  bool rewindable() const { return rewindable_; }

  // Writes `size` bytes to the stream, or writes out its buffer. A failure gives the write's own
  // errno (on Windows from the failing WriteFile, where the C runtime would say EINVAL for every
  // error it has no errno for).
  Error write(const void* data, std::size_t size);
  Error flush();

  // Offsets from here on count from the output's first byte (a descriptor's file may hold other
  // output before it). Each writes out the stream's buffer first and leaves the stream where it
  // was. For rewindable outputs only.
  // The number of bytes written so far.
  Error size(std::uint64_t& bytes);
  // Reads exactly `size` bytes at `offset`, which lie in what was written.
  Error read_at(std::uint64_t offset, void* data, std::size_t size);
  // Writes `size` bytes at `offset`, over what was written there.
  Error write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Cuts the output to `size` bytes and sets the stream at its new end.
  Error truncate(std::uint64_t size);

  // Flushes, syncs and closes the stream, then moves the temporary file into place.
  Error commit();

  // Linux: moves `fd` into place in the temporary file's stead, with the mode and owner open() gave
  // that one, and drops the temporary file. `fd` is a complete and synced file with no name
  // (O_TMPFILE), on the destination's file system. Not for a destination written in place. On
  // failure (EXDEV: another file system) nothing has changed and the stream stays open.
  Error commit_file(int fd);

  // Closes the stream and deletes the temporary file. Safe to call at any time, any number of times.
  void abandon() noexcept;

 private:
  Error open_in_place(int fd);                        // Linux: the destination itself, write-only
  Error open_descriptor(int descriptor, int opened);  // Linux: a regular file behind our descriptor
  Error open_temporary(const struct stat* existing);  // Linux: the temporary file in folder_
  // Linux: SIGPIPE and SIGXFSZ held on the writing thread while the stream is open.
  void hold_signals() noexcept;
  void release_signals() noexcept;
  // Gives the temporary file's new stream a 64 KiB buffer in place of the default 4 KiB: each write
  // call costs the kernel a fixed share (locking, updating the file's times), and an MP3 written in
  // 16 times fewer calls takes about 40 % of the kernel time its writes took. Without the memory
  // the stream keeps its own buffer.
  void enlarge_buffer() noexcept {
    constexpr std::size_t kBuffer = 1 << 16;
    if (buffer_ == nullptr) buffer_.reset(new (std::nothrow) char[kBuffer]);
    if (buffer_ != nullptr) std::setvbuf(stream_, buffer_.get(), _IOFBF, kBuffer);
  }

  std::unique_ptr<char[]> buffer_;  // outlives stream_, which the destructor closes first
  std::FILE* stream_ = nullptr;
  bool in_place_ = false;
  bool rewindable_ = false;
  bool signals_held_ = false;
  bool sigpipe_was_blocked_ = false, sigpipe_was_pending_ = false;
  bool sigxfsz_was_blocked_ = false, sigxfsz_was_pending_ = false;
  bool unnamed_ = false;  // the temporary file has no name until commit() (Linux O_TMPFILE)
  int created_ = -1;     // Linux: the file open() made where a dangling link points, removed unless committed
  int folder_ = -1;      // Linux: the folder the destination is replaced in (O_PATH)
  int descriptor_ = -1;  // Linux: the process's descriptor written in place from its offset
  std::uint64_t origin_ = 0;       // Linux: where the output starts in the descriptor's file
  std::uint64_t size_before_ = 0;  // Linux: the descriptor's file size when open() found it
  char final_path_[4096] = {};     // the destination: its name in folder_ (Windows: its path)
  char temp_path_[4096] = {};      // the temporary file: its name in folder_ (Windows: its path)
};

}  // namespace audiocmd::platform
