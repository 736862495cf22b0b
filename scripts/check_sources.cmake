# Checks that every C++ source file under src/ and tests/ is built: the
# build lists its sources by hand, and a test file left out of the list
# would not fail, it would just never run.
#
#   cmake -DSOURCE_DIR=<repo> -DLISTED=<file> -P check_sources.cmake
#
# LISTED names a file with the built sources, one a line, relative to
# SOURCE_DIR or absolute.

cmake_minimum_required(VERSION 3.25)

file(STRINGS "${LISTED}" _listed)
set(_built "")
foreach(_file IN LISTS _listed)
  cmake_path(ABSOLUTE_PATH _file BASE_DIRECTORY "${SOURCE_DIR}" NORMALIZE)
  list(APPEND _built "${_file}")
endforeach()

file(GLOB_RECURSE _present "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/tests/*.cc")
set(_unlisted "")
foreach(_file IN LISTS _present)
  if(NOT _file IN_LIST _built)
    file(RELATIVE_PATH _file "${SOURCE_DIR}" "${_file}")
    list(APPEND _unlisted "${_file}")
  endif()
endforeach()
if(_unlisted)
  list(JOIN _unlisted "\n  " _unlisted)
  message(FATAL_ERROR "not in the build's source lists (CMakeLists.txt):\n"
                      "  ${_unlisted}")
endif()
