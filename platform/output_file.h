// SPDX-License-Identifier: MIT
// A file written so that it only ever appears at its path complete: data goes to a new temporary
// file in the destination's folder, which replaces the destination only on commit(). A failure,
// or an OutputFile destroyed without commit(), leaves any existing destination untouched and no
// temporary file behind.
//
// A destination that is a symbolic link is followed: the file it names is replaced, beside it.
// A destination that exists and is not a regular file, nor a link to one (a device, a FIFO, a pipe
// reached through /dev/stdout), is opened write-only and written in place. On Linux a regular file
// reached through one of the process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) is
// written in place too, as that descriptor's file (appended to where the descriptor appends); a
// reader that
// leaves makes the writes fail with EPIPE, never SIGPIPE. Nor does a file-size limit (ulimit -f)
// raise SIGXFSZ: the write fails with EFBIG.
// One implementation per platform (platform/<platform>/output_file.cpp). Not thread-safe; one owner.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "common/error.h"

namespace audiocmd::platform {

// True when `destination` names the file open as `source`: the same name, another spelling of it, a
// symbolic link to it or a hard link (Linux: same device and inode; Windows: same volume and file
// ID). False when `destination` names nothing or cannot be examined; open() then reports why.
bool is_same_file(std::FILE* source, const char* destination);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandon() unless committed

  // Opens the temporary file as a read-write binary stream, or the destination itself (see above)
  // as a write-only one.
  Error open(const char* destination);

  // The open stream, or null before open() and after commit()/abandon(). Owned by this object.
  std::FILE* stream() const { return stream_; }

  // True when open() found a device, a FIFO or a descriptor's file and the stream writes straight
  // into it, with no temporary file.
  bool in_place() const { return in_place_; }

  // True when the stream can be rewound and read back: a temporary file, or a descriptor's file
  // opened afresh. False for devices, pipes, FIFOs and appending descriptors.
  bool rewindable() const { return rewindable_; }

  // Writes `size` bytes to the stream, or writes out its buffer. A failure gives the write's own
  // errno (on Windows from the failing WriteFile, where the C runtime would say EINVAL for every
  // error it has no errno for).
  Error write(const void* data, std::size_t size);
  Error flush();

  // Cuts the file being written to `size` bytes, its stream flushed first (the stream's position is
  // then undefined: seek before the next read or write). Not for a destination written in place.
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
  Error open_in_place();                  // the destination itself, write-only
  Error open_descriptor(int descriptor);  // Linux: a regular file behind one of our descriptors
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
  char final_path_[4096] = {};
  char temp_path_[4096] = {};
};

}  // namespace audiocmd::platform
