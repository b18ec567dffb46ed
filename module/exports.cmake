# SPDX-License-Identifier: MIT
# Writes the module's export lists from the two headers where every export name is written once (the
# rows of AUDIOCMD_COMMANDS in common/commands.h and of AUDIOCMD_PLUGIN_ENTRIES in
# common/plugin_entries.h), so that no list can drift:
#
#   audiocmd_write_exports_map(<output .map>)  the ELF version script: those names, nothing else
#   audiocmd_write_exports_def(<output .def>)  the DLL's export table: each MSVC-decorated name bound
#                                              to our function (its ELF-style name, as MinGW's g++
#                                              mangles it)
#   audiocmd_interface_texts(), audiocmd_fill_text(...)   the texts that name the exports (audiocmd.h,
#                                              the Windows README.txt), filled in from the same rows
set(AUDIOCMD_COMMANDS_HEADER "${PROJECT_SOURCE_DIR}/common/commands.h")
set(AUDIOCMD_PLUGIN_ENTRIES_HEADER "${PROJECT_SOURCE_DIR}/common/plugin_entries.h")

# Sets <out> to the module's exports as "WINDOWS_NAME=ELF_NAME" items, commands first.
function(audiocmd_read_exports out)
  audiocmd_read_interface_rows(rows)
  set(exports "")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 3 windows_name)
    list(GET fields 4 elf_name)
    list(APPEND exports "${windows_name}=${elf_name}")
  endforeach()
  set(${out} "${exports}" PARENT_SCOPE)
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

# Sets, in the caller's scope, the texts that name the exports, for audiocmd_fill_text, and in
# AUDIOCMD_INTERFACE_VARS the names of those variables:
#   AUDIOCMD_WINDOWS_EXPORT_<NAME>, AUDIOCMD_ELF_EXPORT_<NAME>   one export (NAME: the command, or
#                                        the plug-in entry, in capitals: RECORDINIT, CONSTRUCTOR)
#   AUDIOCMD_WINDOWS_TABLE               the DLL's table entries, "  ID  NAME%TYPES%EXPORT" lines
#   AUDIOCMD_EXPORT_DEFINES              audiocmd.h's module file and export names, both platforms
#   AUDIOCMD_TABLE_FIRST_ID, _COUNT, _LANGUAGE, AUDIOCMD_TABLE_SECTION   the table's block
macro(audiocmd_interface_texts)
  audiocmd_read_interface_rows(_audiocmd_rows)
  set(AUDIOCMD_INTERFACE_VARS AUDIOCMD_WINDOWS_TABLE AUDIOCMD_EXPORT_DEFINES AUDIOCMD_TABLE_FIRST_ID
    AUDIOCMD_TABLE_COUNT AUDIOCMD_TABLE_LANGUAGE AUDIOCMD_TABLE_SECTION)
  set(AUDIOCMD_WINDOWS_TABLE "")
  set(_audiocmd_windows "#if defined(_WIN32)\n#define AUDIOCMD_MODULE_FILE \"audiocmd.dll\"\n")
  set(_audiocmd_elf "#else\n#define AUDIOCMD_MODULE_FILE \"libaudiocmd.so\"\n")
  foreach(_audiocmd_row IN LISTS _audiocmd_rows)
    string(REPLACE "|" ";" _audiocmd_fields "${_audiocmd_row}")
    list(GET _audiocmd_fields 0 _audiocmd_id)
    list(GET _audiocmd_fields 1 _audiocmd_name)
    list(GET _audiocmd_fields 2 _audiocmd_types)
    list(GET _audiocmd_fields 3 _audiocmd_windows_name)
    list(GET _audiocmd_fields 4 _audiocmd_elf_name)
    string(TOUPPER "${_audiocmd_name}" _audiocmd_upper)
    set(AUDIOCMD_WINDOWS_EXPORT_${_audiocmd_upper} "${_audiocmd_windows_name}")
    set(AUDIOCMD_ELF_EXPORT_${_audiocmd_upper} "${_audiocmd_elf_name}")
    list(APPEND AUDIOCMD_INTERFACE_VARS AUDIOCMD_WINDOWS_EXPORT_${_audiocmd_upper}
      AUDIOCMD_ELF_EXPORT_${_audiocmd_upper})
    string(APPEND _audiocmd_windows "#define AUDIOCMD_EXPORT_${_audiocmd_upper} \"${_audiocmd_windows_name}\"\n")
    string(APPEND _audiocmd_elf "#define AUDIOCMD_EXPORT_${_audiocmd_upper} \"${_audiocmd_elf_name}\"\n")
    if(NOT _audiocmd_id STREQUAL "-")
      string(APPEND AUDIOCMD_WINDOWS_TABLE "  ${_audiocmd_id}  ${_audiocmd_name}%${_audiocmd_types}%${_audiocmd_windows_name}\n")
    endif()
  endforeach()
  string(STRIP "${AUDIOCMD_WINDOWS_TABLE}" _audiocmd_table)
  set(AUDIOCMD_WINDOWS_TABLE "  ${_audiocmd_table}")
  set(AUDIOCMD_EXPORT_DEFINES "${_audiocmd_windows}${_audiocmd_elf}#endif")
  file(READ "${AUDIOCMD_COMMANDS_HEADER}" _audiocmd_text)
  foreach(_audiocmd_field FIRST_ID COUNT LANGUAGE)
    string(REGEX MATCH "#define AUDIOCMD_TABLE_${_audiocmd_field} ([0-9]+)" _ "${_audiocmd_text}")
    set(AUDIOCMD_TABLE_${_audiocmd_field} "${CMAKE_MATCH_1}")
  endforeach()
  file(READ "${PROJECT_SOURCE_DIR}/common/string_block.h" _audiocmd_text)
  string(REGEX MATCH "#define AUDIOCMD_COMMAND_TABLE_SECTION \"([^\"]+)\"" _ "${_audiocmd_text}")
  set(AUDIOCMD_TABLE_SECTION "${CMAKE_MATCH_1}")
endmacro()

# Sets <out> to one "ID|NAME|TYPES|WINDOWS_NAME|ELF_NAME" item per export: the commands, then the
# plug-in entries (ID and TYPES "-").
function(audiocmd_read_interface_rows out)
  file(READ "${AUDIOCMD_COMMANDS_HEADER}" commands_text)
  file(READ "${AUDIOCMD_PLUGIN_ENTRIES_HEADER}" entries_text)
  set(quoted "\"([^\"]*)\"")
  set(rows "")
  string(REGEX MATCHALL "X\\( *[0-9]+, *${quoted}, *${quoted}, *${quoted}, *${quoted} *\\)" commands
    "${commands_text}")
  foreach(row IN LISTS commands)
    string(REGEX MATCH "X\\( *([0-9]+), *${quoted}, *${quoted}, *${quoted}, *${quoted}" _ "${row}")
    list(APPEND rows "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}|${CMAKE_MATCH_4}|${CMAKE_MATCH_5}")
  endforeach()
  string(REGEX MATCHALL "X\\( *[A-Za-z_]+, *${quoted}, *${quoted} *\\)" entries "${entries_text}")
  foreach(row IN LISTS entries)
    string(REGEX MATCH "X\\( *([A-Za-z_]+), *${quoted}, *${quoted}" _ "${row}")
    list(APPEND rows "-|${CMAKE_MATCH_1}|-|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
  endforeach()
  if(NOT commands OR NOT entries)
    message(FATAL_ERROR "no AUDIOCMD_COMMANDS or AUDIOCMD_PLUGIN_ENTRIES rows found")
  endif()
  set(${out} "${rows}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${AUDIOCMD_COMMANDS_HEADER}"
    "${AUDIOCMD_PLUGIN_ENTRIES_HEADER}")
endfunction()

# Writes <output> from the template <input>, replacing @NAME@ for each NAME of VARS by its value and
# nothing else, so that text such as the decorated export names keeps every @ it has (configure_file
# would read "@YAXHKH@" as a variable and blank it). A placeholder @AUDIOCMD_...@ or @PROJECT_...@
# left unfilled is an error. CRLF: with Windows line ends.
#   audiocmd_fill_text(<input> <output> [CRLF] VARS <name>...)
function(audiocmd_fill_text input output)
  cmake_parse_arguments(arg "CRLF" "" "VARS" ${ARGN})
  file(READ "${input}" text)
  foreach(name IN LISTS arg_VARS)
    string(REPLACE "@${name}@" "${${name}}" text "${text}")
  endforeach()
  if(text MATCHES "@(AUDIOCMD|PROJECT)_[A-Z0-9_]*@")
    message(FATAL_ERROR "${input}: ${CMAKE_MATCH_0} is not filled in")
  endif()
  if(arg_CRLF)
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  audiocmd_write_if_changed("${output}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${input}")
endfunction()
