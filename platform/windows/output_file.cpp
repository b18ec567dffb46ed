// SPDX-License-Identifier: MIT
// Windows version of OutputFile. The destination is opened for writing by its name, as the system
// opens it: the system follows its reparse points (symbolic links, junctions) and checks the file's
// own access (a read-only file is ERROR_ACCESS_DENIED), and what it reached decides: the source
// (by volume and file ID) is refused, a device or pipe (NUL, CON, \\.\pipe\...) is written in place
// through that handle, a file is replaced where the system found it. Windows has no names for a
// process's handles (no /dev/fd), so no handle of ours can be named as a destination. The
// temporary file gets an unpredictable name in the destination's folder and is created exclusively
// (CREATE_NEW), so it can never be another file or a planted link. It is marked for deletion on
// close until it is complete, so a host killed mid-conversion leaves nothing behind (the system
// closes a dead process's handles). commit() replaces the destination with
// MoveFileExA(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), as rename() on Windows refuses to
// replace an existing file; the move replaces a name, never the contents of a file, so a name
// swapped for a link to the source after the open does not reach the source. A raw disk or volume
// (\\.\C:) opens as a disk file with no folder: no temporary file can be made beside it, and it is
// never written. Paths are in the system code page (the ANSI functions), as the host passes them.
// rand_s (random numbers from the system's generator) is declared only on request, before any
// C runtime header.
#define _CRT_RAND_S
#include "platform/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <mbstring.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "win32_error.h"

namespace audiocmd::platform {
namespace {

Error last_win32_error() {
  return fail(errno_from_win32(GetLastError()));
}

// Before a stdio call whose failure stdio_errno() reads.
void clear_errors() {
  SetLastError(ERROR_SUCCESS);
  errno = 0;
}

// The errno of the stdio write that just failed: that of the Win32 call that failed inside it, as
// the C runtime turns every Win32 error it has no errno for into EINVAL, which would read as a bad
// argument. A write that stopped short with no Win32 error (WriteFile wrote less than it was given)
// met the end of the room there is: ENOSPC, as for a full disk. Under Wine a file-size limit shows
// so (or, met exactly at a write's start, as ERROR_GEN_FAILURE).
int stdio_errno() {
  const DWORD e = GetLastError();
  return e != ERROR_SUCCESS ? errno_from_win32(e) : ENOSPC;
}

bool copy_path(char (&to)[4096], const char* from) {
  const std::size_t n = std::strlen(from);
  if (n >= sizeof to) return false;
  std::memcpy(to, from, n + 1);
  return true;
}

// The path of the file open as `h`, as the system names it: "\\?\C:\dir\file" becomes "C:\dir\file",
// so the folder and the temporary name are ordinary paths. False where it has none.
bool final_path_of(HANDLE h, char (&path)[4096]) {
  char buffer[4096];
  const DWORD n = GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof buffer) return false;
  const char* p = std::strncmp(buffer, "\\\\?\\", 4) == 0 && buffer[5] == ':' ? buffer + 4 : buffer;
  return copy_path(path, p);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Writes "<folder of final>~<8 random hex digits>.tmp" into `temp`. The name is short so that a
// destination whose path fits the ANSI limit (MAX_PATH) has room for its temporary file beside
// it; where even that name would not fit, it is cut to the room left, which a destination name
// that fits also has.
bool make_temp_name(const char* final_path, char (&temp)[4096]) {
  // _mbsrchr walks the string in the system code page: in double-byte code pages (932, 936, ...)
  // the byte of '\\' can be the second half of a character, which is no separator.
  const auto* path_bytes = reinterpret_cast<const unsigned char*>(final_path);
  const char* slash = reinterpret_cast<const char*>(_mbsrchr(path_bytes, '\\'));
  const char* forward = std::strrchr(final_path, '/');
  if (forward != nullptr && (slash == nullptr || forward > slash)) slash = forward;
  const char* colon = slash == nullptr ? std::strchr(final_path, ':') : nullptr;  // "C:name"
  const char* name = slash != nullptr ? slash + 1 : colon != nullptr ? colon + 1 : final_path;
  const std::size_t folder_length = static_cast<std::size_t>(name - final_path);

  unsigned int word = 0;
  if (rand_s(&word) != 0) return false;
  char full[14];  // "~" 8 hex ".tmp" NUL
  std::snprintf(full, sizeof full, "~%08x.tmp", word);
  std::size_t length = sizeof full - 1;
  const std::size_t room = folder_length < MAX_PATH - 1 ? MAX_PATH - 1 - folder_length : 0;
  if (room > 0 && room < length) length = room;  // hex digits only, as many as fit
  const char* chosen = length < sizeof full - 1 ? full + 1 : full;
  if (folder_length + length >= sizeof temp) return false;
  std::memcpy(temp, final_path, folder_length);
  std::memcpy(temp + folder_length, chosen, length);
  temp[folder_length + length] = '\0';
  return true;
}

// Marks the open file `h` for deletion when its last handle closes (true), or takes the mark off
// (false). Unlike FILE_FLAG_DELETE_ON_CLOSE this can be undone: the temporary file stays marked
// until commit(), so a host killed while converting leaves nothing behind.
bool mark_for_deletion(HANDLE h, bool marked) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = marked ? TRUE : FALSE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

OutputFile::~OutputFile() {
  abandon();
}

// Devices and pipes are written write-only through the handle the open gave, as nothing is read
// back from them. `fd` is a C runtime descriptor of that handle.
Error OutputFile::open_in_place(int fd) {
  stream_ = _fdopen(fd, "wb");
  if (stream_ == nullptr) {
    _close(fd);           // closes the handle too
    return fail(ENOMEM);  // cannot open a stream for the destination
  }
  in_place_ = true;
  return success();
}

// Windows has no SIGPIPE: a write to a pipe without a reader simply fails (EPIPE).
void OutputFile::hold_signals() noexcept {}
void OutputFile::release_signals() noexcept {}

Error OutputFile::open(const char* destination, int source) {
  abandon();
  if (destination == nullptr || destination[0] == '\0') return fail(ENOENT);  // empty destination path
  if (!copy_path(final_path_, destination)) return fail(ENAMETOOLONG);        // destination path too long

  const DWORD attributes = GetFileAttributesA(destination);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(EISDIR);  // destination is a folder
  }
  HANDLE existing =
      CreateFileA(destination, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) return last_win32_error();
  // ERROR_FILE_NOT_FOUND: a new file (or a link to none, which the move then replaces).
  if (existing != INVALID_HANDLE_VALUE) {
    const HANDLE from = source >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(source)) : INVALID_HANDLE_VALUE;
    if (from != INVALID_HANDLE_VALUE && same_file(from, existing)) {
      CloseHandle(existing);
      return fail(EINVAL, "the destination is the source");
    }
    const DWORD type = GetFileType(existing);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) {
      const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_WRONLY | _O_BINARY);
      if (fd == -1) {
        CloseHandle(existing);
        return fail(EMFILE);  // cannot open a descriptor for the destination
      }
      return open_in_place(fd);
    }
    // Replaced where the system found it: through a link, the file it names, beside it.
    char found[4096];
    if (final_path_of(existing, found)) std::memcpy(final_path_, found, sizeof found);
    CloseHandle(existing);
  }

  HANDLE h = INVALID_HANDLE_VALUE;
  // More tries than names could clash: a name cut short near the path limit has few letters.
  for (int attempt = 0; attempt < 64 && h == INVALID_HANDLE_VALUE; ++attempt) {
    if (!make_temp_name(final_path_, temp_path_)) return fail(ENAMETOOLONG);  // cannot name a temporary file
    h = CreateFileA(temp_path_, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      temp_path_[0] = '\0';
      return last_win32_error();  // cannot create a temporary file beside the destination
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    temp_path_[0] = '\0';
    return fail(EEXIST);  // no free temporary file name
  }

  // Where the file system cannot mark it (the call is refused), abandon() still deletes it.
  (void)mark_for_deletion(h, true);

  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd == -1) {
    CloseHandle(h);
    DeleteFileA(temp_path_);
    temp_path_[0] = '\0';
    return fail(EMFILE);  // cannot open a descriptor for the temporary file
  }
  stream_ = _fdopen(fd, "wb+");
  if (stream_ == nullptr) {
    _close(fd);  // closes the handle too
    DeleteFileA(temp_path_);
    temp_path_[0] = '\0';
    return fail(ENOMEM);  // cannot open a stream for the temporary file
  }
  enlarge_buffer();
  rewindable_ = true;
  return success();
}

Error OutputFile::write(const void* data, std::size_t size) {
  if (stream_ == nullptr) return fail(EBADF, "destination not open");
  clear_errors();
  if (std::fwrite(data, 1, size, stream_) != size) return fail(stdio_errno(), "cannot write the destination");
  return success();
}

Error OutputFile::flush() {
  if (stream_ == nullptr) return fail(EBADF, "destination not open");
  clear_errors();
  if (std::fflush(stream_) != 0) return fail(stdio_errno(), "cannot write the destination");
  return success();
}

// The stream is never moved but to its end (truncate), so its position is the output's end.
Error OutputFile::size(std::uint64_t& bytes) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  const __int64 end = _ftelli64(stream_);
  if (end < 0) return fail(errno != 0 ? errno : EIO, "cannot find the end of the destination");
  bytes = static_cast<std::uint64_t>(end);
  return success();
}

// Reads or writes at `offset` through the stream, which is set back at its end after.
Error OutputFile::read_at(std::uint64_t offset, void* data, std::size_t size) {
  std::uint64_t end = 0;
  if (Error e = this->size(end)) return e;
  clear_errors();
  if (_fseeki64(stream_, static_cast<__int64>(offset), SEEK_SET) != 0 ||
      std::fread(data, 1, size, stream_) != size)
    return fail(std::ferror(stream_) ? stdio_errno() : EIO, "cannot read back the destination");
  if (_fseeki64(stream_, static_cast<__int64>(end), SEEK_SET) != 0)
    return fail(errno != 0 ? errno : EIO, "cannot find the end of the destination");
  return success();
}

Error OutputFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  std::uint64_t end = 0;
  if (Error e = this->size(end)) return e;
  clear_errors();
  if (_fseeki64(stream_, static_cast<__int64>(offset), SEEK_SET) != 0 ||
      std::fwrite(data, 1, size, stream_) != size || std::fflush(stream_) != 0)
    return fail(stdio_errno(), "cannot write the destination");
  if (_fseeki64(stream_, static_cast<__int64>(std::max<std::uint64_t>(end, offset + size)), SEEK_SET) != 0)
    return fail(errno != 0 ? errno : EIO, "cannot find the end of the destination");
  return success();
}

Error OutputFile::truncate(std::uint64_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  if (Error e = flush()) return e;
  const errno_t e = _chsize_s(_fileno(stream_), static_cast<__int64>(size));
  if (e != 0) return fail(e, "cannot cut the destination to its size");
  if (_fseeki64(stream_, static_cast<__int64>(size), SEEK_SET) != 0)
    return fail(errno != 0 ? errno : EIO, "cannot find the end of the destination");
  return success();
}

Error OutputFile::commit() {
  if (stream_ == nullptr) return fail(EBADF);  // output file not open
  std::FILE* stream = stream_;
  stream_ = nullptr;
  clear_errors();
  bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  int write_errno = written ? 0 : stdio_errno();
  clear_errors();
  if (written && !in_place_ && _commit(_fileno(stream)) != 0) {
    written = false;
    write_errno = stdio_errno();
  }
  // Complete and on disk: the mark comes off just before the file is closed and moved into place.
  // Should that fail, closing deletes the file and the move below reports it.
  if (written && !in_place_)
    (void)mark_for_deletion(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), false);
  clear_errors();
  if (std::fclose(stream) != 0 && written) {
    written = false;
    write_errno = stdio_errno();
  }
  if (in_place_) {
    in_place_ = false;
    return written ? success() : fail(write_errno);  // cannot write the destination
  }
  if (!written) {
    DeleteFileA(temp_path_);
    temp_path_[0] = '\0';
    return fail(write_errno);  // cannot write the temporary file
  }
  if (!MoveFileExA(temp_path_, final_path_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const Error error = last_win32_error();  // cannot replace the destination
    DeleteFileA(temp_path_);
    temp_path_[0] = '\0';
    return error;
  }
  temp_path_[0] = '\0';
  return success();
}

void OutputFile::abandon() noexcept {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!in_place_ && temp_path_[0] != '\0') DeleteFileA(temp_path_);
  temp_path_[0] = '\0';
  in_place_ = false;
  rewindable_ = false;
}

}  // namespace audiocmd::platform
