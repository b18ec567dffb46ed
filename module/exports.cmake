# SPDX-License-Identifier: MIT
# Writes the module's export lists from the two headers where every export name is written once (the
# rows of AUDIOCMD_COMMANDS in common/commands.h and of AUDIOCMD_PLUGIN_ENTRIES in
# common/plugin_entries.h), so that no list can drift:
#
#   audiocmd_write_exports_map(<output .map>)  the ELF version script: those names, nothing else
#   audiocmd_write_exports_def(<output .def>)  the DLL's export table: each MSVC-decorated name bound
#                                              to our function (its ELF-style name, as MinGW's g++
#                                              mangles it)
set(AUDIOCMD_COMMANDS_HEADER "${PROJECT_SOURCE_DIR}/common/commands.h")
set(AUDIOCMD_PLUGIN_ENTRIES_HEADER "${PROJECT_SOURCE_DIR}/common/plugin_entries.h")

# Sets <out> to the module's exports as "WINDOWS_NAME=ELF_NAME" items, commands first.
function(audiocmd_read_exports out)
  file(READ "${AUDIOCMD_COMMANDS_HEADER}" commands_text)
  file(READ "${AUDIOCMD_PLUGIN_ENTRIES_HEADER}" entries_text)
  set(quoted "\"([^\"]*)\"")
  string(REGEX MATCHALL "X\\( *[0-9]+, *${quoted}, *${quoted}, *${quoted}, *${quoted} *\\)" commands
    "${commands_text}")
  string(REGEX MATCHALL "X\\( *[A-Za-z_]+, *${quoted}, *${quoted} *\\)" entries "${entries_text}")
  set(exports "")
  foreach(row IN LISTS commands entries)
    if(NOT row MATCHES "${quoted}, *${quoted} *\\)$")
      message(FATAL_ERROR "cannot read the export names of ${row}")
    endif()
    list(APPEND exports "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  endforeach()
  list(LENGTH commands command_count)
  list(LENGTH entries entry_count)
  if(command_count EQUAL 0 OR entry_count EQUAL 0)
    message(FATAL_ERROR "no AUDIOCMD_COMMANDS or AUDIOCMD_PLUGIN_ENTRIES rows found")
  endif()
  set(${out} "${exports}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${AUDIOCMD_COMMANDS_HEADER}"
    "${AUDIOCMD_PLUGIN_ENTRIES_HEADER}")
endfunction()

# Writes <text> to <output> only when it changes, so a configure run relinks nothing for nothing.
function(audiocmd_write_if_changed output text)
  file(WRITE "${output}.new" "${text}")
  file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.new")
endfunction()

function(audiocmd_write_exports_map output)
  audiocmd_read_exports(exports)
  set(map "/* Generated from common/commands.h and common/plugin_entries.h. Do not edit. */\n")
  string(APPEND map "/* The module's dynamic symbol table: these entries and nothing else. */\n{\n  global:\n")
  foreach(item IN LISTS exports)
    string(REGEX REPLACE "^.*=" "" elf "${item}")
    string(APPEND map "    ${elf};\n")
  endforeach()
  string(APPEND map "  local:\n    *;\n};\n")
  audiocmd_write_if_changed("${output}" "${map}")
endfunction()

function(audiocmd_write_exports_def output)
  audiocmd_read_exports(exports)
  set(def "; Generated from common/commands.h and common/plugin_entries.h. Do not edit.\n")
  string(APPEND def "; Each MSVC-decorated __cdecl name the host looks up, bound to our function with the same\n")
  string(APPEND def "; parameter list (the linker adds i686's leading underscore to the right-hand name).\n")
  string(APPEND def "LIBRARY \"audiocmd.dll\"\nEXPORTS\n")
  foreach(item IN LISTS exports)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${item}")
    string(APPEND def "  \"${CMAKE_MATCH_1}\" = ${CMAKE_MATCH_2}\n")
  endforeach()
  audiocmd_write_if_changed("${output}" "${def}")
endfunction()
