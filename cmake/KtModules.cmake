# A module is one folder of src/ built as a static library of position-independent
# code; ktshell (the shared library) is all modules together. Tests link the modules
# they exercise, so a half-finished folder elsewhere never blocks them.
#
#   kt_module(<name> DIR <folder under src> [DEPS <modules or targets>...])
#   kt_test(<module> [DEPS ...])   tests/<folder> -> kt_tests_<name>

set(KT_MODULES "" CACHE INTERNAL "")

function(kt_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/src/${M_DIR}/*.cpp")
  # Sub-folders that are modules of their own are not part of this one.
  foreach(other IN LISTS KT_MODULE_DIRS)
    if(NOT other STREQUAL M_DIR AND other MATCHES "^${M_DIR}/")
      list(FILTER srcs EXCLUDE REGEX "/src/${other}/")
    endif()
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(target kt_${name})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:include/ktshell>)
  target_link_libraries(${target} PRIVATE kt_warnings)
  foreach(dep IN LISTS M_DEPS)
    if(TARGET kt_${dep})
      target_link_libraries(${target} PUBLIC kt_${dep})
    elseif(TARGET ${dep} OR dep STREQUAL CMAKE_DL_LIBS)
      target_link_libraries(${target} PUBLIC ${dep})
      set_property(GLOBAL APPEND PROPERTY KT_EXTERNAL_DEPS ${dep})
    elseif(NOT dep MATCHES "::")
      # a module that has no sources yet
    else()
      message(FATAL_ERROR "kt_module(${name}): unknown dependency ${dep}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KT_MODULE_TARGETS ${target})
  set_property(GLOBAL PROPERTY KT_MODULE_DIR_${name} ${M_DIR})
endfunction()

function(kt_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  get_property(dir GLOBAL PROPERTY KT_MODULE_DIR_${name})
  if(NOT dir OR NOT TARGET kt_${name})
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp")
  foreach(other IN LISTS KT_MODULE_DIRS)
    if(NOT other STREQUAL dir AND other MATCHES "^${dir}/")
      list(FILTER srcs EXCLUDE REGEX "/tests/${other}/")
    endif()
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(target kt_tests_${name})
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE kt_${name} kt_testsupport kt_warnings GTest::gtest GTest::gmock)
  foreach(dep IN LISTS T_DEPS)
    if(TARGET kt_${dep})
      target_link_libraries(${target} PRIVATE kt_${dep})
    elseif(TARGET ${dep})
      target_link_libraries(${target} PRIVATE ${dep})
    endif()
  endforeach()
  target_compile_definitions(${target} PRIVATE KT_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KT_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
