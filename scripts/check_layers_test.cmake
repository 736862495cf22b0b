# Tests check_layers.cmake on a small tree it writes below WORK_DIR: a stack
# of four folders and a main file whose includes the table allows, which
# passes; then the same tree with includes the table forbids, an unlisted
# folder and a table row naming no folder, which fails with exactly those
# offences and no other.
#
#   cmake -DCHECK=<check_layers.cmake> -DWORK_DIR=<scratch dir> -P check_layers_test.cmake

cmake_minimum_required(VERSION 3.25)

set(_root "${WORK_DIR}")
set(_layout "${_root}/layout.md")
file(REMOVE_RECURSE "${_root}")

# write_layout(MID_MAY_USE): the table, with the middle row's "May use".
function(write_layout mid_may_use)
  file(WRITE "${_layout}" "# Layout

| Folder | Owns | May use |
|---|---|---|
| `src/app/` | the top; a cell may hold `code`, commas, semicolons | everything below |
| `src/mid/` | the middle | ${mid_may_use} |
| `src/side/` | beside the middle | low |
| `src/low/` | the bottom | the C++ and C libraries |
| `src/main.cc` | `main()` alone | app |

Text after the table: | `src/low/` | is | no row |
")
endfunction()

# write_source(PATH LINE...): writes src/PATH, one LINE a line.
function(write_source path)
  list(JOIN ARGN "\n" _text)
  file(WRITE "${_root}/src/${path}" "${_text}\n")
endfunction()

function(run_check result_var output_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_root} -DLAYOUT=${_layout}
            -P ${CHECK}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${result_var} "${_result}" PARENT_SCOPE)
  set(${output_var} "${_out}" PARENT_SCOPE)
endfunction()

# --- allowed: own folder, folders below, a header beside, a library's ---
write_layout("low")
write_source(main.cc [[#include "app/app.h"]] [[#include <cstdio>]])
write_source(app/app.h [[#pragma once]] [[#include "mid/mid.h"]]
       [[#include "side/side.h"]] [[#include "low/low.h"]]
       [[#include "app/other.h"]] [[#include "nlohmann/json.hpp"]])
write_source(mid/mid.cc [[#include "mid/mid.h"]] [[#include "mid.h"]]
       [[#include "low/low.h"]] [[#include "../low/low.h"]])
write_source(side/side.h [[#pragma once]] [[#include "low/low.h"]])
write_source(low/low.h [[#pragma once]] [[#include <vector>]]
       [[// #include "app/app.h" (a comment, not an include)]]
       [[#include "low/bits.h"]])
run_check(_result _out)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "allowed includes failed the check:\n${_out}")
endif()

# --- forbidden: up, sideways, past a row's list, through "..", unlisted ---
write_layout("low, lowest")
write_source(main.cc [[#include "app/app.h"]] [[#include <cstdio>]]
       [[#include "mid/mid.h"]])
write_source(mid/up.cc [[#include "mid/mid.h"]] [[#include "app/app.h"]])
write_source(mid/sideways.h [[#pragma once]] "" [[#  include "side/side.h"  // why]])
write_source(low/back.cc [[#include "../mid/mid.h"]])
write_source(extra/x.h [[#include "low/low.h"]])
run_check(_result _out)
set(_want
    "${_layout}: src/mid may use \"lowest\", no folder of the table"
    "src/extra/x.h: folder extra is not in the table of ${_layout}"
    "src/low/back.cc:1: folder low includes mid"
    "src/main.cc:3: src/main.cc includes mid"
    "src/mid/sideways.h:3: folder mid includes side"
    "src/mid/up.cc:2: folder mid includes app")
# The offences are the message's indented lines.
string(REGEX MATCHALL "\n    [^\n]+" _got "${_out}")
list(TRANSFORM _got REPLACE "^\n    " "")
if(_result EQUAL 0 OR NOT _got STREQUAL _want)
  list(JOIN _want "\n  " _want)
  message(FATAL_ERROR "forbidden includes: status ${_result}; want the "
                      "offences\n  ${_want}\ngot:\n${_out}")
endif()

file(REMOVE_RECURSE "${_root}")
