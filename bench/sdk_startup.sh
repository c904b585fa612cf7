#!/usr/bin/env bash
# The SDK boundary as a user meets it: how many symbols libktshell exports, what
# the dynamic linker has to do to start the player, and `ktshell --version`
# against `curl --version`, side by side in one run (hyperfine, three rounds of
# both). Target: at most 1.5x curl.
#   bench/sdk_startup.sh [build dir (default build/release)] [runs per round (default 200)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
runs="${2:-200}"
if [ ! -f "$build/CMakeCache.txt" ]; then cmake --preset release >/dev/null; fi
cmake --build "$build" --target ktshell ktshell_player -j "${KT_JOBS:-8}" >/dev/null
lib="$(readlink -f "$build/src/libktshell.so")"
player="$build/tools/ktshell"
curl_bin="$(command -v curl)"

# Relocations the loader resolves by symbol lookup at load (lazy PLT calls aside).
symbolic() { readelf -rW "$1" | grep -cE 'R_X86_64_(64|GLOB_DAT)' || true; }
echo "exported symbols of $(basename "$lib"): $(nm -D --defined-only "$lib" | wc -l) (1.0.0: about 11,800)"
echo "libktshell NEEDED: $(readelf -d "$lib" | grep -c NEEDED) libraries; symbol relocations at load: $(symbolic "$lib")"
for f in "$lib" "$player"; do
  if readelf -d "$f" | grep -qE 'BIND_NOW|FLAGS.*NOW'; then echo "$(basename "$f"): bound at load (-z now)"; else echo "$(basename "$f"): lazy binding (no -z now)"; fi
done
echo "plugins opened on first use: $(cd "$build/src/ktshell" && ls *.so | tr '\n' ' ')"
for p in "$build"/src/ktshell/*.so; do
  echo "  $(basename "$p"): $(ldd "$p" | grep -c '=>') libraries behind it"
done
echo "libraries loaded at start: ktshell $(ldd "$player" | wc -l) (with WebKitGTK linked in: 214), curl $(ldd "$curl_bin" | wc -l)"
for who in "$player" "$curl_bin"; do
  echo "$(basename "$who") --version, dynamic linker:"
  LD_DEBUG=statistics "$who" --version 2>&1 >/dev/null |
    grep -E "total startup time|time needed for relocation|number of relocations:|relative relocations" |
    sed 's/^ *[0-9]*: */  /'
done

json="$(mktemp)"
trap 'rm -f "$json"' EXIT
ratios=()
for round in 1 2 3; do
  hyperfine -N --warmup 20 --runs "$runs" --export-json "$json" "$player --version" "curl --version" >/dev/null
  line="$(python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, curl = r[0]["median"] * 1000, r[1]["median"] * 1000
print(f"{ours:.1f} {curl:.1f} {ours / curl:.2f}")
PY
)"
  read -r ours curl ratio <<<"$line"
  echo "round $round: ktshell --version $ours ms, curl --version $curl ms (medians of $runs): ${ratio}x curl"
  ratios+=("$ratio")
done
median="$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 2p)"
echo "ktshell --version: ${median}x curl --version (median of 3 rounds; target 1.5x; 1.0.x: 8.4x with WebKitGTK linked, 2.35x before it)"
