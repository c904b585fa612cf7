#!/usr/bin/env bash
# The SDK boundary as a user meets it: how many symbols libktshell exports, and
# `ktshell --version` against `curl --version`, side by side (hyperfine), with
# the dynamic linker's own figures. Target: at most 1.5x curl.
#   bench/sdk_startup.sh [build dir (default build/release)] [runs (default 200)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
runs="${2:-200}"
if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset release >/dev/null; fi
cmake --build "$build" --target ktshell ktshell_player -j "${KT_JOBS:-8}" >/dev/null
lib="$(readlink -f "$build/src/libktshell.so")"
player="$build/tools/ktshell"
exported="$(nm -D --defined-only "$lib" | wc -l)"
echo "exported symbols of $(basename "$lib"): $exported (1.0.0: about 11,800)"
echo "libraries loaded by ktshell: $(ldd "$player" | wc -l)"
LD_DEBUG=statistics "$player" --version 2>&1 >/dev/null | grep -E "total startup time|time needed for relocation|number of relocations:|relative relocations" | sed 's/^ *[0-9]*: */  /'
json="$(mktemp)"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$json" "$player --version" "curl --version" >/dev/null
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, curl = r[0]["median"] * 1000, r[1]["median"] * 1000
print(f"ktshell --version {ours:.1f} ms, curl --version {curl:.1f} ms (medians): {ours / curl:.2f}x curl (target 1.5x)")
PY
rm -f "$json"
