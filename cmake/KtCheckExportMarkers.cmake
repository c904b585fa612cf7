# cmake -DSRC=<src dir> -DLIST=<exported headers file> -P KtCheckExportMarkers.cmake
#
# libktshell is compiled with hidden visibility: a header that is part of what it
# exports (cmake/KtPublicHeaders.cmake) must wrap its declarations in the export
# markers, or its functions and types are missing from the library at link time.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${LIST}" headers)
set(faults "")
foreach(h IN LISTS headers)
  if(h STREQUAL "")
    continue()
  endif()
  file(READ "${SRC}/${h}" text)
  string(FIND "${text}" "#pragma GCC visibility push(default)" push)
  string(FIND "${text}" "#pragma GCC visibility pop" pop)
  if(push EQUAL -1 OR pop EQUAL -1 OR pop LESS push)
    list(APPEND faults "  src/${h}")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Exported headers without the export markers (put '#pragma GCC visibility push(default)' "
                      "after the includes and '#pragma GCC visibility pop' at the end; see docs/api.md):\n${text}")
endif()
list(LENGTH headers n)
message(STATUS "${n} exported headers carry the export markers")
