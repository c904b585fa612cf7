# The SDK boundary: which headers of src/ are the public API (installed under
# include/ktshell, hashed into the ABI stamp), which are exported from
# libktshell without being installed (what the shell's own player, tools and
# testing library use), and, by difference, which are private.
#
# Each set is the closure of its roots over quoted includes: a public header
# that includes another makes that one public too, so the installed tree always
# compiles. Exported headers (public ones included) wrap their declarations in
#   #pragma GCC visibility push(default) ... #pragma GCC visibility pop
# while libktshell is compiled with -fvisibility=hidden; the test
# sdk.export_markers names a header of the set that lacks them.
#
# Results (cache-internal lists of paths relative to src/):
#   KT_PUBLIC_HEADERS    installed with the shell
#   KT_TESTING_HEADERS   installed with the testing component (beyond the public ones)
#   KT_EXPORTED_HEADERS  carry the export markers (all of the above and the tools' own)

# What a game module scripts: the SDK header, engine objects, components and UI,
# MVC, casino, services, connector facades; headers kept for compatibility.
set(KT_PUBLIC_ROOTS
  codehost/sdk/*.h
  platform/engine/application.h platform/engine/component.h platform/engine/component_type.h
  platform/engine/errors.h platform/engine/event.h platform/engine/game_object.h platform/engine/input.h
  platform/engine/log.h platform/engine/math.h platform/engine/object.h platform/engine/owner_life.h platform/engine/resources.h
  platform/engine/routine.h platform/engine/scene.h platform/engine/time.h platform/engine/transform.h
  platform/engine/type_name.h platform/engine/ui.h platform/engine/ui/*.h platform/engine/value.h
  platform/engine/world.h
  mvc/*.h mvc/ui/*.h mvc/shells/*.h casino/*.h services/*.h services/ui/*.h
  net/smartfox/*.h net/socket/*.h boot/core/*.h boot/kt_scene_manager.h
  # moved in 1.1.0; the old path forwards through 1.x
  platform/media/screen_buffer.h platform/render/screen_buffer.h)
# Whatever the example modules include is public too.
set(KT_PUBLIC_ROOT_SOURCES examples/*.cpp examples/*.h)
set(KT_TESTING_ROOTS testing/*.h testing/*/*.h)
# Code that links the shared library and includes more than the public headers.
set(KT_EXPORTED_ROOT_SOURCES
  tools/*.cpp tools/*.h src/testing/*.cpp tests/codehost_e2e/*.cpp tests/tools/*.cpp tests/tools/*.h
  tests/support/*.h tests/support/*.cpp bench/render_bench.cpp)

# The src/ headers `file` includes (paths relative to src/).
function(_kt_header_includes file out)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  set(found "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS "${PROJECT_SOURCE_DIR}/src/${inc}")
      list(APPEND found "${inc}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(_kt_header_closure roots out)
  set(seen "")
  set(todo ${roots})
  while(todo)
    list(POP_FRONT todo h)
    if(h IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${h})
    _kt_header_includes("${PROJECT_SOURCE_DIR}/src/${h}" incs)
    list(APPEND todo ${incs})
  endwhile()
  list(SORT seen)
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(_kt_glob_headers patterns out)
  set(all "")
  foreach(p IN LISTS patterns)
    file(GLOB found RELATIVE "${PROJECT_SOURCE_DIR}/src" CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${p}")
    list(APPEND all ${found})
  endforeach()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

function(_kt_included_by_sources patterns out)
  set(all "")
  foreach(p IN LISTS patterns)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${p}")
    foreach(f IN LISTS files)
      _kt_header_includes("${f}" incs)
      list(APPEND all ${incs})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(${out} "${all}" PARENT_SCOPE)
endfunction()

function(kt_compute_header_sets)
  _kt_glob_headers("${KT_PUBLIC_ROOTS}" roots)
  _kt_included_by_sources("${KT_PUBLIC_ROOT_SOURCES}" example_roots)
  _kt_header_closure("${roots};${example_roots}" public)
  _kt_glob_headers("${KT_TESTING_ROOTS}" testing_roots)
  _kt_header_closure("${public};${testing_roots}" with_testing)
  set(testing ${with_testing})
  list(REMOVE_ITEM testing ${public})
  _kt_included_by_sources("${KT_EXPORTED_ROOT_SOURCES}" tool_roots)
  _kt_header_closure("${with_testing};${tool_roots}" exported)
  set(KT_PUBLIC_HEADERS "${public}" CACHE INTERNAL "")
  set(KT_TESTING_HEADERS "${testing}" CACHE INTERNAL "")
  set(KT_EXPORTED_HEADERS "${exported}" CACHE INTERNAL "")
  list(LENGTH public n_public)
  list(LENGTH exported n_exported)
  file(GLOB_RECURSE every RELATIVE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/src/*.h")
  list(LENGTH every n_every)
  message(STATUS "ktshell headers: ${n_public} public, ${n_exported} exported, ${n_every} in all")
  # The lists, for the ABI stamp, the marker check and kt_add_game_module.
  list(JOIN public "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/generated/ktshell-public-headers.txt.tmp" "${text}\n")
  file(COPY_FILE "${PROJECT_BINARY_DIR}/generated/ktshell-public-headers.txt.tmp"
       "${PROJECT_BINARY_DIR}/generated/ktshell-public-headers.txt" ONLY_IF_DIFFERENT)
  list(JOIN testing "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/generated/ktshell-testing-headers.txt" "${text}\n")
  list(JOIN exported "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/generated/ktshell-exported-headers.txt" "${text}\n")
endfunction()
