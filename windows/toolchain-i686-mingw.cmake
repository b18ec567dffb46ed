# SPDX-License-Identifier: MIT
# Cross-compiles the module for 32-bit Windows with Debian's MinGW-w64 (i686-w64-mingw32).
#
# AUDIOCMD_LAME_PREFIX (cache variable): install prefix of the static libmp3lame built by
# windows/build-lame.sh. It is searched for headers, libraries and pkg-config files; nothing of the
# Linux system is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(AUDIOCMD_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${AUDIOCMD_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${AUDIOCMD_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${AUDIOCMD_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${AUDIOCMD_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${AUDIOCMD_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# SSE2 floating point, as on x86-64: the converter's arithmetic is the same on both builds.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# The targets link libgcc, libstdc++ (and winpthread, if pulled in) statically themselves
# (module/CMakeLists.txt, windows/CMakeLists.txt): no MinGW runtime DLLs at run time.

# try_compile projects read this file too, and need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES AUDIOCMD_LAME_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${AUDIOCMD_MINGW_TRIPLE})
if(AUDIOCMD_LAME_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${AUDIOCMD_LAME_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${AUDIOCMD_LAME_PREFIX})
  # pkg-config sees only the cross prefix, never the Linux system's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} ${AUDIOCMD_LAME_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
