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
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/ktshell" --version)" = "ktshell 1.0.0" ]
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/kt" --version)" = "kt 1.0.0" ]
"$prefix/bin/kt" --help | grep -q 'Examples:'

step "pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion ktshell)" = "1.0.0" ]
cat >"$work/pc.cpp" <<'CPP'
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
int main() { return kt::crypto::Md5Hex("abc") == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 1; }
CPP
# shellcheck disable=SC2046
c++ "$work/pc.cpp" -o "$work/pc" $(pkg-config --cflags --libs ktshell) -Wl,-rpath,"$prefix/lib"
"$work/pc"

step "find_package(ktshell 1.0): every installed header compiles on its own"
cmake -S "$src/tests/install/headers" -B "$work/headers" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Debug >"$work/headers.log"
cmake --build "$work/headers" -j "$jobs" >>"$work/headers.log" 2>&1 || { tail -40 "$work/headers.log"; exit 1; }
"$work/headers/loopback_check"

step "the installed kt demo, with the example installed beside it"
demo="$("$prefix/bin/kt" demo --timeout 60 --linger 0.2 2>&1)" || { echo "$demo"; exit 1; }
echo "$demo" | grep -q "published $prefix/share/ktshell/examples/example with the game module" || { echo "$demo"; exit 1; }
echo "$demo" | grep -q "kt: demo finished" || { echo "$demo"; exit 1; }
echo "install test passed"
