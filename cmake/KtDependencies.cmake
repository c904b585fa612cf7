# Outside libraries, each behind an imported target.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.81 REQUIRED)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # asio turns on C++20 coroutines under clang only with libc++; libstdc++'s
  # <coroutine> serves as well (the polling transport is written with them)
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()
find_package(pugixml REQUIRED)
# libzip's CMake package also wants its command-line tools; pkg-config needs only the library.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(CLI11 REQUIRED)
# io_uring for hashing many small files (platform/io/file_ring.cpp), linked in
# whole: nothing more to load at start or to ship, and hidden in libktshell.
find_path(LIBURING_INCLUDE_DIR liburing.h REQUIRED)
find_library(LIBURING_STATIC NAMES liburing.a REQUIRED)
add_library(kt::uring STATIC IMPORTED)
set_target_properties(kt::uring PROPERTIES IMPORTED_LOCATION ${LIBURING_STATIC}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBURING_INCLUDE_DIR})
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# window, input and the software target; text through FreeType and HarfBuzz
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(SDL2_TTF REQUIRED IMPORTED_TARGET SDL2_ttf)
# sound: decoding and mixing; the desktop's web view
pkg_check_modules(SDL2_MIXER REQUIRED IMPORTED_TARGET SDL2_mixer)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The shell compiles against SDL's headers but links none of these: the
# plugins beside it do (src/CMakeLists.txt, platform/plugins/plugin.h).
add_library(kt::SDL2_headers INTERFACE IMPORTED)
set_target_properties(kt::SDL2_headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SDL2_INCLUDE_DIRS};${SDL2_TTF_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${SDL2_CFLAGS_OTHER}")
if(KT_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KT_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

add_library(kt_warnings INTERFACE)
target_compile_options(kt_warnings INTERFACE -Wall -Wextra)

add_library(kt_sanitizers INTERFACE)
if(KT_SANITIZE)
  # No vptr check: WebKitGTK's JavaScriptCore releases its shared pointers through
  # the standard library's copy in our binaries, whose check cannot see its types
  # and aborts the windowed player on a false report.
  target_compile_options(kt_sanitizers INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(kt_sanitizers INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()
# Sanitizer flags must reach every object, including test binaries and game modules.
link_libraries(kt_sanitizers)
if(KT_BUILD_FUZZ)
  # coverage feedback from the code under test, not only from the fuzz entry points
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
