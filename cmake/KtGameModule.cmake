# kt_add_game_module(<target> [OUTPUT_DIRECTORY <dir>] <sources>...)
#
# Builds a downloaded code module for the shell: a shared library linked against
# ktshell::ktshell and named "CodeLib.dll.file", the name the code library loader
# looks for in the resource folder. The file lands in OUTPUT_DIRECTORY, by
# default <current binary dir>/<target>, so that several modules of one project
# do not overwrite each other. The library carries no SONAME: it is loaded from
# memory, never found by name. Symbols keep the default visibility, so that the
# module binds to the shell's one copy of every inline static (singletons,
# registries); the module's own class table is hidden by the SDK itself.
#
# The module carries the ABI stamp of the public headers it is compiled
# against (section .kt_abi, see KtAbiStamp.cmake): a player built from other
# headers refuses it before any of its code runs. ABI_ROOT (for the shell's own
# tests) takes the headers to stamp from another folder.
#
# Works in the shell's own tree and, after find_package(ktshell), in a studio's.

function(kt_add_game_module target)
  cmake_parse_arguments(GM "" "OUTPUT_DIRECTORY;ABI_ROOT" "" ${ARGN})
  set(sources ${GM_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "kt_add_game_module(${target}): no sources")
  endif()
  if(NOT TARGET ktshell::ktshell)
    message(FATAL_ERROR "kt_add_game_module(${target}): ktshell::ktshell is not available (find_package(ktshell))")
  endif()
  if(NOT GM_OUTPUT_DIRECTORY)
    set(GM_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  endif()

  if(NOT KTSHELL_ABI_SCRIPT OR NOT KTSHELL_ABI_HEADERS OR NOT KTSHELL_ABI_ROOT)
    message(FATAL_ERROR "kt_add_game_module(${target}): the ABI stamp's inputs are not set (find_package(ktshell) sets them)")
  endif()
  set(abi_root "${KTSHELL_ABI_ROOT}")
  if(GM_ABI_ROOT)
    set(abi_root "${GM_ABI_ROOT}")
  endif()
  file(STRINGS "${KTSHELL_ABI_HEADERS}" abi_headers)
  set(abi_depends "")
  foreach(h IN LISTS abi_headers)
    list(APPEND abi_depends "${abi_root}/${h}")
  endforeach()
  set(abi_source "${CMAKE_CURRENT_BINARY_DIR}/${target}_abi_stamp.cpp")
  add_custom_command(OUTPUT "${abi_source}"
    COMMAND ${CMAKE_COMMAND} "-DROOT=${abi_root}" "-DLIST=${KTSHELL_ABI_HEADERS}" "-DVERSION=${KTSHELL_ABI_VERSION}"
            "-DOUT=${abi_source}" -P "${KTSHELL_ABI_SCRIPT}"
    DEPENDS ${abi_depends} "${KTSHELL_ABI_HEADERS}" "${KTSHELL_ABI_SCRIPT}"
    COMMENT "ABI stamp of ${target}")

  add_library(${target} MODULE ${sources} "${abi_source}")
  target_link_libraries(${target} PRIVATE ktshell::ktshell)
  target_compile_features(${target} PRIVATE cxx_std_20)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "CodeLib.dll"
    SUFFIX ".file"
    NO_SONAME ON
    POSITION_INDEPENDENT_CODE ON
    LIBRARY_OUTPUT_DIRECTORY "${GM_OUTPUT_DIRECTORY}")
  # Every reference must resolve against ktshell and the system at build time,
  # not fail later inside the player.
  target_link_options(${target} PRIVATE "LINKER:--no-undefined")
endfunction()
