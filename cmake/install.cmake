# SPDX-License-Identifier: MIT
# What `cmake --install` puts where (Linux build), and the Debian package built from it with CPack.
#
#   cmake --install BUILD [--prefix DIR] --strip   (default prefix /usr/local)
#     bin/cmdhost
#     <libdir>/audiocmd/libaudiocmd.so          cmdhost finds it here when no module is named
#     include/audiocmd.h                        the C header for host programs (module/audiocmd.h.in)
#     <libdir>/pkgconfig/audiocmd.pc            its folder and the module's path, for pkg-config
#     share/doc/audiocmd/README.md, CHANGELOG.md, docs/*.md, examples/*.c   (every link works)
#     share/doc/audiocmd/copyright              the project's terms (machine-readable, DEP-5)
#     share/doc/audiocmd/changelog.Debian.gz    this version's notes, from CHANGELOG.md
#     share/doc/audiocmd/LAME-copyright, LAME-COPYING   when LAME is built into the module
#     share/man/man1/cmdhost.1.gz               dated from this version's section of CHANGELOG.md
#
#   cmake --preset package && cmake --build --preset package && cpack --preset package
#     -> build/package/audiocmd_<version>-<revision>_<arch>.deb installing the same under /usr (the
#        module in /usr/lib/<multiarch>/audiocmd/, linked to the distribution's libmp3lame0), its
#        dependencies worked out by dpkg-shlibdeps. scripts/package-test.sh builds, checks (lintian),
#        installs and tries it.

install(TARGETS cmdhost_installed RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS audiocmd LIBRARY DESTINATION "${AUDIOCMD_MODULE_INSTALL_DIR}")

install(FILES README.md CHANGELOG.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
file(GLOB audiocmd_docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${audiocmd_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}/docs")
file(GLOB audiocmd_examples CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/*.c")
install(FILES ${audiocmd_examples} DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

# For host programs: the header, and audiocmd.pc naming its folder and the module. The .pc is
# written at install time, so that it names the prefix the files go to (cmake --install --prefix,
# or /usr for the package), not the one the tree was configured with.
install(FILES "${AUDIOCMD_HEADER}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
set(pc_dir "${PROJECT_BINARY_DIR}/pkgconfig")
audiocmd_fill_text("${PROJECT_SOURCE_DIR}/cmake/audiocmd.pc.in" "${pc_dir}/audiocmd.pc.in"
  VARS PROJECT_VERSION CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR AUDIOCMD_MODULE_INSTALL_DIR)
install(CODE "
  file(READ \"${pc_dir}/audiocmd.pc.in\" pc)
  string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${pc_dir}/audiocmd.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
    FILES \"${pc_dir}/audiocmd.pc\")")

# A module that carries its own build of LAME (converter/CMakeLists.txt) ships LAME's licence (GNU
# LGPL 2 or later) and copyright notice with it, both from the source it was built from.
if(AUDIOCMD_OWN_LAME)
  list(GET AUDIOCMD_LAME_NOTICES 0 lame_licence)
  list(GET AUDIOCMD_LAME_NOTICES 1 lame_copyright)
  install(FILES "${lame_licence}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME LAME-COPYING)
  install(FILES "${lame_copyright}" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME LAME-copyright)
endif()

# The package's version: the project's, and the revision of its Debian packaging.
set(AUDIOCMD_DEBIAN_REVISION 1)
set(AUDIOCMD_DEBIAN_VERSION "${PROJECT_VERSION}-${AUDIOCMD_DEBIAN_REVISION}")
set(AUDIOCMD_PACKAGE_MAINTAINER "audiocmd maintainers <audiocmd@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(doc_dir "${PROJECT_BINARY_DIR}/doc")

# copyright: the terms of LICENSE in Debian's machine-readable format. The text is LICENSE's own;
# its copyright line gives the Copyright field, the paragraphs below it the licence text.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE: no 'Copyright (c) ...' line followed by the licence text")
endif()
set(licence_holders "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" licence_text)
string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REPLACE "\n" "\n " licence_text "${licence_text}")
file(CONFIGURE OUTPUT "${doc_dir}/copyright" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}
Upstream-Contact: ${AUDIOCMD_PACKAGE_MAINTAINER}

Files: *
Copyright: ${licence_holders}
License: Expat
 ${licence_text}
")
install(FILES "${doc_dir}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# changelog.Debian: this version's section of CHANGELOG.md ("## [VERSION] - YYYY-MM-DD", then
# "### Added" and the like over "- " items with two-space continuation lines) as a Debian changelog
# entry, its items in the order written, compressed without name or time stamp (gzip -9n) like the
# man page. The section's date is the release date, the man page's too.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
file(READ "${PROJECT_SOURCE_DIR}/CHANGELOG.md" changes)
string(FIND "${changes}" "\n## [${PROJECT_VERSION}] - " at)
if(at EQUAL -1)
  message(FATAL_ERROR "CHANGELOG.md has no section '## [${PROJECT_VERSION}] - YYYY-MM-DD'")
endif()
string(SUBSTRING "${changes}" ${at} -1 changes)
string(REGEX MATCH "^\n## [^ ]+ - ([0-9]+-[0-9]+-[0-9]+)\n\n" heading "${changes}")
if(NOT heading)
  message(FATAL_ERROR "CHANGELOG.md: the heading of ${PROJECT_VERSION} lacks its date (YYYY-MM-DD)")
endif()
set(AUDIOCMD_RELEASE_DATE "${CMAKE_MATCH_1}")
execute_process(COMMAND date -u -R -d "${AUDIOCMD_RELEASE_DATE} 12:00" OUTPUT_VARIABLE changes_date
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(LENGTH "${heading}" heading_length)
string(SUBSTRING "${changes}" ${heading_length} -1 changes)
string(FIND "${changes}" "\n## " next)
string(SUBSTRING "${changes}" 0 ${next} changes)
string(REGEX REPLACE "(^|\n)### [^\n]*\n\n" "\\1" changes "${changes}")
string(STRIP "${changes}" changes)
string(REGEX REPLACE "\n\n+" "\n" changes "${changes}")
string(REGEX REPLACE "\n  ([^ ])" "\n    \\1" changes "${changes}")
string(REGEX REPLACE "(^|\n)- " "\\1  * " changes "${changes}")
file(CONFIGURE OUTPUT "${doc_dir}/changelog.Debian" CONTENT
"${PROJECT_NAME} (${AUDIOCMD_DEBIAN_VERSION}) unstable; urgency=medium

${changes}

 -- ${AUDIOCMD_PACKAGE_MAINTAINER}  ${changes_date}
")

find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_command(OUTPUT "${doc_dir}/changelog.Debian.gz"
  COMMAND "${GZIP_PROGRAM}" -9nkf "${doc_dir}/changelog.Debian"
  DEPENDS "${doc_dir}/changelog.Debian"
  COMMENT "Compressing changelog.Debian"
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${doc_dir}/changelog.Debian.gz")
install(FILES "${doc_dir}/changelog.Debian.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The man page gets the project's version and release date (build/man/cmdhost.1, `man -l` reads it)
# and is installed compressed, as Debian ships them (-n: no name or time stamp inside, so the same
# page gives the same bytes).
set(man_dir "${PROJECT_BINARY_DIR}/man")
audiocmd_fill_text("${PROJECT_SOURCE_DIR}/docs/cmdhost.1.in" "${man_dir}/cmdhost.1"
  VARS PROJECT_VERSION AUDIOCMD_RELEASE_DATE)
add_custom_command(OUTPUT "${man_dir}/cmdhost.1.gz"
  COMMAND "${GZIP_PROGRAM}" -9nkf "${man_dir}/cmdhost.1"
  DEPENDS "${man_dir}/cmdhost.1"
  COMMENT "Compressing the cmdhost man page"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS "${man_dir}/cmdhost.1.gz")
install(FILES "${man_dir}/cmdhost.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The one warning lintian gives the package is that its first changelog entry closes no ITP bug,
# which only a package uploaded to Debian has.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
    RENAME "${PROJECT_NAME}")
endif()

# ---- Debian package ------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME audiocmd)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${AUDIOCMD_DEBIAN_REVISION}")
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
