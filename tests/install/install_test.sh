#!/usr/bin/env bash
# The installed shell as a studio meets it: `cmake --install` into a fresh
# prefix, moved elsewhere (nothing may point back at this build or source tree),
# then the tools run, pkg-config and find_package(ktshell 1.0) work, every
# installed header compiles on its own, and the installed `kt demo` runs.
#   install_test.sh <build dir> <source dir> <work dir>
set -euo pipefail
build="$1"; src="$2"; work="$3"
jobs="${KT_JOBS:-2}"
rm -rf "$work"
mkdir -p "$work"
step() { echo "---- $*"; }

step "cmake --install into a prefix, then move the prefix"
cmake --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$work/prefix"
prefix="$work/prefix"

step "the tools run from the moved prefix, with no library path set"
readelf -d "$prefix/bin/ktshell" | grep -q 'RUNPATH.*\$ORIGIN/../lib'
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/ktshell" --version)" = "ktshell 1.1.0" ]
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/kt" --version)" = "kt 1.1.0" ]
"$prefix/bin/kt" --help | grep -q 'Examples:'

step "the plugins beside the library, linking nothing of the build tree or of the shell"
for plugin in sdl sound-sdl webview-gtk; do
  [ -f "$prefix/lib/ktshell/$plugin.so" ]
  ! readelf -d "$prefix/lib/ktshell/$plugin.so" | grep -qE 'RUNPATH|RPATH|libktshell'
done
! readelf -d "$prefix/lib/libktshell.so" | grep -qE 'NEEDED.*(webkit|gtk|SDL)'

step "pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion ktshell)" = "1.1.0" ]
cat >"$work/pc.cpp" <<'CPP'
#include "platform/engine/log.h"
#include "services/kt_utils.h"
int main() { return Kelto::KTUtils::Md5Sum("abc") == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 1; }
CPP
# shellcheck disable=SC2046
c++ "$work/pc.cpp" -o "$work/pc" $(pkg-config --cflags --libs ktshell) -Wl,-rpath,"$prefix/lib"
"$work/pc"

step "only the public headers are installed, and Boost is no part of the interface"
[ -f "$prefix/include/ktshell/codehost/sdk/game_module.h" ]
[ -f "$prefix/include/ktshell/platform/media/screen_buffer.h" ]  # moved in 1.1.0, forwards
[ ! -e "$prefix/include/ktshell/platform/web/web_internal.h" ]
[ ! -e "$prefix/include/ktshell/content/kt_manifest_download_operation.h" ]
cmp <(cd "$prefix/include/ktshell" && find . -name '*.h' | sed 's#^\./##' | sort) \
    <(sort "$prefix/lib/cmake/ktshell/ktshell-public-headers.txt" "$build/generated/ktshell-testing-headers.txt" | sed '/^$/d')
! grep -rq 'include <boost/' "$prefix/include/ktshell"
! grep -q 'Boost' "$prefix/lib/cmake/ktshell/ktshellConfig.cmake" "$prefix/lib/cmake/ktshell/ktshellTargets.cmake"

step "find_package(ktshell 1.0): every installed header compiles on its own"
cmake -S "$src/tests/install/headers" -B "$work/headers" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug >"$work/headers.log"
cmake --build "$work/headers" -j "$jobs" >>"$work/headers.log" 2>&1 || { tail -40 "$work/headers.log"; exit 1; }
"$work/headers/loopback_check"

step "tests/compat: a module written against 1.0.0 builds and runs against the installed package"
cmake -S "$src/tests/compat" -B "$work/compat" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug >"$work/compat.log"
cmake --build "$work/compat" -j "$jobs" >>"$work/compat.log" 2>&1 || { tail -40 "$work/compat.log"; exit 1; }
compat="$(env -u LD_LIBRARY_PATH "$work/compat/compat_host" "$work/compat/module/CodeLib.dll.file" 2>&1)" || { echo "$compat"; exit 1; }
echo "$compat" | grep -q "^compat module: compat node, screen buffer 1$" || { echo "$compat"; exit 1; }

step "the installed kt demo, with the example installed beside it (its text and sound from the installed plugins)"
demo="$("$prefix/bin/kt" demo --timeout 60 --linger 0.2 --screenshot "$work/lobby.png" 2>&1)" || { echo "$demo"; exit 1; }
[ -s "$work/lobby.png" ] || { echo "$demo"; exit 1; }
! echo "$demo" | grep "plugin did not load" || exit 1
echo "$demo" | grep -q "published $prefix/share/ktshell/examples/example with the game module" || { echo "$demo"; exit 1; }
echo "$demo" | grep -q "kt: demo finished" || { echo "$demo"; exit 1; }
echo "install test passed"
