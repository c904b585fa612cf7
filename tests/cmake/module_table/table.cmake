# A two-module table for the checks of cmake/KtModules.cmake. KT_CASE picks the
# fault: "dependency" (a misspelt name), "ladder" (a module used above its
# declaration); the upside_down tree has a source that includes a module its
# own may not use; "good" has none.
project(kt_module_table_check CXX)
add_library(kt_warnings INTERFACE)
include(${KT_MODULES})
set(KT_MODULE_DIRS a b CACHE INTERNAL "")
if(KT_CASE STREQUAL "dependency")
  kt_module(a DIR a)
  kt_module(b DIR b DEPS aa)
elseif(KT_CASE STREQUAL "ladder")
  kt_module(b DIR b DEPS a)
  kt_module(a DIR a)
else()
  kt_module(a DIR a)
  kt_module(b DIR b DEPS a)
endif()
kt_check_layers()
