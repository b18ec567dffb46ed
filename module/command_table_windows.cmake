# SPDX-License-Identifier: MIT
# Writes the command table as a Windows STRINGTABLE resource script, from common/commands.h
# (the X-macro that the ELF section is built from too), so the two tables cannot drift apart.
#
#   audiocmd_write_command_table_rc(<header> <output .rc>)
#
# Every ID of the block FIRST_ID .. FIRST_ID+COUNT-1 is written: the commands' entries
# "NAME%TYPES%WINDOWS_EXPORT", and "" for the others, so the whole block exists and the unused IDs
# load as empty strings.
function(audiocmd_write_command_table_rc header output)
  file(READ "${header}" text)
  foreach(name FIRST_ID COUNT LANGUAGE)
    if(NOT text MATCHES "#define AUDIOCMD_TABLE_${name} ([0-9]+)")
      message(FATAL_ERROR "${header}: AUDIOCMD_TABLE_${name} not found")
    endif()
    set(${name} ${CMAKE_MATCH_1})
  endforeach()

  string(REGEX MATCHALL "X\\( *[0-9]+, *\"[^\"]*\", *\"[^\"]*\", *\"[^\"]*\", *\"[^\"]*\" *\\)" rows "${text}")
  list(LENGTH rows row_count)
  if(row_count EQUAL 0)
    message(FATAL_ERROR "${header}: no command rows found")
  endif()
  math(EXPR end "${FIRST_ID} + ${COUNT}")
  foreach(row IN LISTS rows)
    string(REGEX MATCH "X\\( *([0-9]+), *\"([^\"]*)\", *\"([^\"]*)\", *\"([^\"]*)\"" _ "${row}")
    set(id ${CMAKE_MATCH_1})
    if(DEFINED entry_${id})
      message(FATAL_ERROR "${header}: string ID ${id} used twice")
    endif()
    if(id LESS FIRST_ID OR NOT id LESS end)
      message(FATAL_ERROR "${header}: string ID ${id} outside the table block")
    endif()
    set(entry_${id} "${CMAKE_MATCH_2}%${CMAKE_MATCH_3}%${CMAKE_MATCH_4}")
  endforeach()

  math(EXPR primary "${LANGUAGE} & 0x3FF")
  math(EXPR sub "${LANGUAGE} >> 10")
  math(EXPR last "${end} - 1")
  set(rc "// Generated from common/commands.h at configure time. Do not edit.\n")
  string(APPEND rc "// Language ${LANGUAGE}: primary ${primary}, sublanguage ${sub}")
  if(LANGUAGE EQUAL 2057)
    string(APPEND rc " (LANG_ENGLISH, SUBLANG_ENGLISH_UK)")
  endif()
  string(APPEND rc ".\n\nLANGUAGE ${primary}, ${sub}\nSTRINGTABLE\nBEGIN\n")
  foreach(id RANGE ${FIRST_ID} ${last})
    if(DEFINED entry_${id})
      string(APPEND rc "  ${id}, \"${entry_${id}}\"\n")
    else()
      string(APPEND rc "  ${id}, \"\"\n")
    endif()
  endforeach()
  string(APPEND rc "END\n")
  # Rewritten only when it changes, so a configure run does not rebuild the resource for nothing.
  file(WRITE "${output}.new" "${rc}")
  file(COPY_FILE "${output}.new" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.new")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()
