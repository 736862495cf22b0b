# Checks that each folder of src/ includes only the folders the layout's
# table allows: its "May use" column, where "everything below" means every
# folder in the rows under it, and a row for a file (src/main.cc) holds for
# that file alone. The table is read from the document itself, so the
# document and the check cannot drift apart; a folder of src/ missing from
# the table, or a "May use" entry that names no folder of it, fails too.
#
#   cmake -DSOURCE_DIR=<dir with src/> -DLAYOUT=<layout.md> -P check_layers.cmake
#
# Only quoted includes count ("route/loop.h"): they name a path below src/,
# or, without a folder, a header beside the including file. A quoted path
# whose first part is no folder of src/ is a library's, and passes.

cmake_minimum_required(VERSION 3.25)

set(_src "${SOURCE_DIR}/src")

# --- the table: one row per folder (src/NAME/) or file (src/NAME.cc) ---
file(STRINGS "${LAYOUT}" _lines REGEX "^\\|")
set(_rows "")
foreach(_line IN LISTS _lines)
  # The first cell names the folder, the last says what it may use; the
  # cells between may hold anything but a bar.
  if(NOT _line MATCHES "^\\|[ ]*`src/([^`]+)`[ ]*\\|.*\\|[ ]*([^|]*[^| ])[ ]*\\|[ ]*$")
    continue()
  endif()
  set(_may_use "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "/$" "" _row "${CMAKE_MATCH_1}")
  list(APPEND _rows "${_row}")
  set(_may_use_${_row} "${_may_use}")
endforeach()
if(NOT _rows)
  message(FATAL_ERROR "${LAYOUT}: no table of src/ folders with a "
                      "\"May use\" column")
endif()

set(_folders "")
foreach(_row IN LISTS _rows)
  if(NOT _row MATCHES "\\.")
    list(APPEND _folders "${_row}")
  endif()
endforeach()

set(_problems "")
set(_below "")
list(REVERSE _rows)
foreach(_row IN LISTS _rows)
  set(_text "${_may_use_${_row}}")
  if(_text STREQUAL "everything below")
    set(_allowed_${_row} "${_below}")
  elseif(_text MATCHES "^the .*librar(y|ies)$")
    set(_allowed_${_row} "")
  else()
    string(REPLACE "," ";" _names "${_text}")
    set(_allowed_${_row} "")
    foreach(_name IN LISTS _names)
      string(STRIP "${_name}" _name)
      if(NOT _name IN_LIST _folders)
        list(APPEND _problems
             "${LAYOUT}: src/${_row} may use \"${_name}\", no folder of the table")
      endif()
      list(APPEND _allowed_${_row} "${_name}")
    endforeach()
  endif()
  if(NOT _row MATCHES "\\.")
    list(APPEND _below "${_row}")
  endif()
endforeach()

# --- the sources ---
file(GLOB_RECURSE _files RELATIVE "${_src}" "${_src}/*.cc" "${_src}/*.h")
list(SORT _files)
foreach(_file IN LISTS _files)
  if(_file MATCHES "^([^/]+)/")
    set(_row "${CMAKE_MATCH_1}")
    set(_who "folder ${_row}")
  else()
    set(_row "${_file}")
    set(_who "src/${_file}")
  endif()
  if(NOT _row IN_LIST _rows)
    list(APPEND _problems "src/${_file}: ${_who} is not in the table of ${LAYOUT}")
    continue()
  endif()
  file(STRINGS "${_src}/${_file}" _includes
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(_include IN LISTS _includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _path "${_include}")
    if(NOT _path MATCHES "/")
      continue()  # a header beside the file
    endif()
    if(_path MATCHES "^\\.\\.?/")
      get_filename_component(_dir "${_src}/${_file}" DIRECTORY)
      cmake_path(ABSOLUTE_PATH _path BASE_DIRECTORY "${_dir}" NORMALIZE)
      cmake_path(IS_PREFIX _src "${_path}" NORMALIZE _inside)
      if(NOT _inside)
        continue()
      endif()
      file(RELATIVE_PATH _path "${_src}" "${_path}")
    endif()
    string(REGEX REPLACE "/.*$" "" _used "${_path}")
    if(_used STREQUAL _row OR _used IN_LIST _allowed_${_row})
      continue()
    endif()
    if(NOT _used IN_LIST _folders AND NOT IS_DIRECTORY "${_src}/${_used}")
      continue()  # a library's header
    endif()
    # The line number, for the message: count the lines before the first
    # occurrence of the include's line.
    file(READ "${_src}/${_file}" _content)
    string(FIND "${_content}" "${_include}" _at)
    string(SUBSTRING "${_content}" 0 ${_at} _before)
    string(REGEX MATCHALL "\n" _newlines "${_before}")
    list(LENGTH _newlines _number)
    math(EXPR _number "${_number} + 1")
    list(APPEND _problems "src/${_file}:${_number}: ${_who} includes ${_used}")
  endforeach()
endforeach()

if(_problems)
  list(JOIN _problems "\n  " _problems)
  message(FATAL_ERROR "includes across the layers of src/ that ${LAYOUT} "
                      "does not allow:\n  ${_problems}")
endif()
