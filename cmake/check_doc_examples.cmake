# Checks that a document's C++ code blocks are the example programs, character for character, so
# that what a reader copies is what the build compiles and CTest runs.
#
#   cmake -DDOC=README.md -DROOT=<source dir> [-DREQUIRED=examples/a.cpp,examples/b.cpp] -P check_doc_examples.cmake
#
# Every ```cpp block must follow a line <!-- example: PATH --> (PATH from ROOT) and hold exactly
# the text of that file; REQUIRED names the examples the document must show.

cmake_minimum_required(VERSION 3.22)

file(READ "${ROOT}/${DOC}" doc)
string(REGEX MATCHALL "<!-- example: [^ ]+ -->" markers "${doc}")
string(REGEX MATCHALL "```cpp" blocks "${doc}")
list(LENGTH markers marker_count)
list(LENGTH blocks block_count)

set(failures "")
set(shown "")
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "<!-- example: ([^ ]+) -->" "\\1" path "${marker}")
  list(APPEND shown "${path}")
  if(NOT EXISTS "${ROOT}/${path}")
    string(APPEND failures "\n  ${path}: no such file")
    continue()
  endif()
  file(READ "${ROOT}/${path}" code)
  string(FIND "${doc}" "${marker}\n```cpp\n${code}```\n" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  the block after ${marker} is not the text of ${path}")
  endif()
endforeach()
if(NOT marker_count EQUAL block_count)
  string(APPEND failures
         "\n  ${block_count} ```cpp blocks but ${marker_count} example markers: every C++ block must be an example file")
endif()
if(REQUIRED)
  string(REPLACE "," ";" required "${REQUIRED}")
  foreach(path IN LISTS required)
    if(NOT path IN_LIST shown)
      string(APPEND failures "\n  ${path} is not shown")
    endif()
  endforeach()
endif()
if(failures)
  message(FATAL_ERROR "${DOC}:${failures}")
endif()
message(STATUS "${DOC}: ${marker_count} example block(s) match their files")
