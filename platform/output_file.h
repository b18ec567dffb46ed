// A file written so that it only ever appears at its path complete: data goes to a new temporary
// file in the destination's folder, which replaces the destination only on commit(). A failure,
// or an OutputFile destroyed without commit(), leaves any existing destination untouched and no
// temporary file behind.
//
// A destination that is a symbolic link is followed: the file it names is replaced, beside it.
// A destination that exists and is not a regular file (a device, a FIFO) is written in place.
// One implementation per platform (platform/<platform>/output_file.cpp). Not thread-safe; one owner.
#pragma once

#include <cstdio>

#include "common/error.h"

namespace audiocmd::platform {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // abandon() unless committed

  // Opens the temporary file (or the destination itself, see above) as a read-write binary stream.
  Error open(const char* destination);

  // The open stream, or null before open() and after commit()/abandon(). Owned by this object.
  std::FILE* stream() const { return stream_; }

  // True when open() found a device or FIFO and the stream writes straight into it (no seeking back).
  bool in_place() const { return in_place_; }

  // Flushes, syncs and closes the stream, then moves the temporary file into place.
  Error commit();

  // Closes the stream and deletes the temporary file. Safe to call at any time, any number of times.
  void abandon() noexcept;

 private:
  std::FILE* stream_ = nullptr;
  bool in_place_ = false;
  bool unnamed_ = false;  // the temporary file has no name until commit() (Linux O_TMPFILE)
  char final_path_[4096] = {};
  char temp_path_[4096] = {};
};

}  // namespace audiocmd::platform
