# SPDX-License-Identifier: MIT
# What `cmake --install` puts where (Linux build), and the Debian package built from it with CPack.
#
#   cmake --install BUILD [--prefix DIR]        (default prefix /usr/local)
#     bin/cmdhost
#     <libdir>/audiocmd/libaudiocmd.so          cmdhost finds it here when no module is named
#     share/doc/audiocmd/README.md, share/doc/audiocmd/docs/*.md  (README's links still work)
#     share/doc/audiocmd/LAME-copyright         when LAME is linked into the module
#     share/man/man1/cmdhost.1.gz
#
#   cmake --preset ci -B BUILD -DCMAKE_INSTALL_PREFIX=/usr && cmake --build BUILD
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#     -> audiocmd_<version>_<arch>.deb installing the same under /usr (the module in
#        /usr/lib/<multiarch>/audiocmd/), its dependencies worked out by dpkg-shlibdeps.
#        scripts/package-test.sh builds, installs and tries it.

# The installed cmdhost is the link without the build tree's paths (host/CMakeLists.txt).
install(TARGETS cmdhost_installed RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS audiocmd LIBRARY DESTINATION "${AUDIOCMD_MODULE_INSTALL_DIR}")

install(FILES README.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
file(GLOB audiocmd_docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${audiocmd_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs")

# A module that carries its own build of LAME (converter/CMakeLists.txt) ships LAME's copyright and
# licence (GNU LGPL 2 or later) with it: Debian's record for the same source version.
if(AUDIOCMD_OWN_LAME AND EXISTS /usr/share/doc/libmp3lame0/copyright)
  install(FILES /usr/share/doc/libmp3lame0/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME LAME-copyright)
endif()

# The man page gets the project's version (build/man/cmdhost.1, `man -l` reads it) and is installed
# compressed, as Debian ships them (-n: no name or time stamp inside, so the same page gives the
# same bytes).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(man_dir "${PROJECT_BINARY_DIR}/man")
configure_file("${PROJECT_SOURCE_DIR}/docs/cmdhost.1.in" "${man_dir}/cmdhost.1" @ONLY)
add_custom_command(OUTPUT "${man_dir}/cmdhost.1.gz"
  COMMAND "${GZIP_PROGRAM}" -9nkf "${man_dir}/cmdhost.1"
  DEPENDS "${man_dir}/cmdhost.1"
  COMMENT "Compressing the cmdhost man page"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS "${man_dir}/cmdhost.1.gz")
install(FILES "${man_dir}/cmdhost.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# ---- Debian package ------------------------------------------------------------------------------
set(AUDIOCMD_PACKAGE_MAINTAINER "audiocmd maintainers <audiocmd@example.org>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audiocmd)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${AUDIOCMD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command plug-in that records audio and converts WAV to MP3")
set(CPACK_PACKAGE_DESCRIPTION
  "audiocmd is a command module that a host program loads to add four
commands to its command language: RECORDINIT, STARTRECORD and STOPANDSAVE
record from the audio input (ALSA) into a WAV file in a PCM format of the
script's choosing, and WAVTOMP3 converts a WAV file into a variable-bitrate
MP3 file with the LAME encoder library.

The package also holds cmdhost, a runner that loads the module and runs
scripts of its commands from files, from the command line or interactively.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time libraries (ALSA, libffi, the C and C++ runtimes) come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ALSA's PulseAudio and PipeWire plug-ins let the module record from a sound server.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libasound2-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
