// SPDX-License-Identifier: MIT
// Windows version of OutputFile. The temporary file gets an unpredictable name in the destination's
// folder and is created exclusively (CREATE_NEW), so it can never be another file or a planted link.
// It is marked for deletion on close until it is complete, so a host killed mid-conversion leaves
// nothing behind (the system closes a dead process's handles). commit() replaces the destination
// with MoveFileExA(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), as rename() on Windows
// refuses to replace an existing file. Paths are in the system code page (the ANSI functions), as
// the host passes them.
// rand_s (random numbers from the system's generator) is declared only on request, before any
// C runtime header.
#define _CRT_RAND_S
#include "platform/output_file.h"

#include <fcntl.h>
#include <io.h>
#include <mbstring.h>
#include <stdlib.h>
#include <windows.h>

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

// The file a symbolic link (or junction) at `path` finally names, or `path` itself.
bool resolve_link(const char* path, char (&resolved)[4096]) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return copy_path(resolved, path);
  }
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return copy_path(resolved, path);  // dangling: written as named
  char buffer[4096];
  const DWORD n = GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(h);
  if (n == 0 || n >= sizeof buffer) return copy_path(resolved, path);
  // "\\?\C:\dir\file" -> "C:\dir\file", so the folder and the temporary name are ordinary paths.
  const char* p = std::strncmp(buffer, "\\\\?\\", 4) == 0 && buffer[5] == ':' ? buffer + 4 : buffer;
  return copy_path(resolved, p);
}

// True when `path` names something that exists and is not an ordinary disk file (NUL, a pipe, a
// console): such destinations are written in place.
bool is_device(const char* path) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  return type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN;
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

bool is_same_file(std::FILE* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;
  const auto in = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(source)));
  BY_HANDLE_FILE_INFORMATION a;
  if (in == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(in, &a)) return false;
  // No access rights asked for: this only reads the file's identity, even of a file open elsewhere.
  HANDLE out = CreateFileA(destination, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION b;
  const bool known = GetFileInformationByHandle(out, &b) != 0;
  CloseHandle(out);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

OutputFile::~OutputFile() {
  abandon();
}

// Devices and pipes are opened write-only, as nothing is read back from them.
Error OutputFile::open_in_place() {
  errno = 0;
  stream_ = std::fopen(final_path_, "wb");
  if (stream_ == nullptr) return fail(errno != 0 ? errno : EIO);  // cannot open the destination
  in_place_ = true;
  return success();
}

// Windows has no SIGPIPE: a write to a pipe without a reader simply fails (EPIPE).
void OutputFile::hold_signals() noexcept {}
void OutputFile::release_signals() noexcept {}

Error OutputFile::open(const char* destination) {
  abandon();
  if (destination == nullptr || destination[0] == '\0') return fail(ENOENT);  // empty destination path
  if (!resolve_link(destination, final_path_)) return fail(ENAMETOOLONG);     // destination path too long

  const DWORD attributes = GetFileAttributesA(final_path_);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(EISDIR);  // destination is a folder
  }
  if (is_device(final_path_)) return open_in_place();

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

Error OutputFile::truncate(std::uint64_t size) {
  if (stream_ == nullptr || !rewindable_) return fail(EBADF, "destination not open for rewriting");
  errno = 0;
  if (std::fflush(stream_) != 0) return fail(errno != 0 ? errno : EIO, "cannot write the destination");
  const errno_t e = _chsize_s(_fileno(stream_), static_cast<__int64>(size));
  if (e != 0) return fail(e, "cannot cut the destination to its size");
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
