#!/usr/bin/env bash
# Peak memory of the real player against hostile stores: a bundle whose
# headers claim 4 GB, a 1 GB zip bomb, a dependency cycle, a scene nested
# 200,000 deep, a bundle that is not a zip, and a bundle cache holding a
# symbolic link to a folder outside the data folder. Each run must end on the
# launcher's error (never a crash), write nothing outside, and stay under the
# 64 MB target; beside them the same player on the good store, for scale.
#
# Then hostile chunk indexes: the player holds a 16 MB data file from a first
# publish and is offered, for a second one with 8 bytes of it changed, an index
# that overlaps, is out of order, runs past the file, claims a billion chunks,
# or does not have the manifest's SHA-256. Each must be refused before any byte
# of the file is asked for by range (the server's log counts the 206 answers),
# the file fetched whole once with a warning, the lobby reached, under 64 MB;
# beside them the good index, which costs a few ranges.
#
#   bench/hostile_store.sh [build-dir]      (default: build/release)
#
# Needs: the build's packages, python3, GNU time (/usr/bin/time).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${1:-$src/build/release}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKT_SANITIZE=OFF -DKT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ktshell_player kt example_game_module -j4 >"$build/hostile-build.log" 2>&1 ||
  { tail -30 "$build/hostile-build.log"; exit 1; }
player="$build/tools/ktshell"
kt="$build/tools/kt"
module=$(find "$build/examples" -name 'CodeLib.dll.file' -o -name 'libexample_game_module.so' | head -1)

work=$(mktemp -d "${TMPDIR:-/tmp}/kt-hostile-XXXXXX")
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

key=Hs12Hs34Hs56Hs78Hs90
printf '%-10s %8s %10s  %s\n' case wall_s peak_mb "how it ended"
for kind in good claimed bomb cycle deep junk link; do
  rm -rf "$work/store" "$work/data" "$work/settings" "$work/outside"
  "$kt" publish --content "$src/examples/content" --module "$module" --version 1.0 --out "$work/store" >/dev/null
  case $kind in
    good) ;;
    link)
      mkdir -p "$work/outside" "$work/data/bundle-cache/scenes"
      ln -s "$work/outside" "$work/data/bundle-cache/scenes/scene_preload" ;;
    *) python3 "$here/make_hostile.py" "$work/store" Android "$kind" >/dev/null ;;
  esac
  KT_SERVE_KEY="$key" "$kt" serve --store "$work/store" --port 0 --settings-out "$work/settings" --quiet >"$work/serve.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/settings/KTNetworkManager.asset" ]] && break; sleep 0.05; done
  /usr/bin/time -f "%e %M" -o "$work/time" "$player" --settings "$work/settings" --data "$work/data" --plain \
    --until-scene scene_lobby --run-for 8 >"$work/out" 2>&1 || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  read -r wall peak_kb < <(tail -1 "$work/time")
  if grep -q "(scene scene_lobby reached)" "$work/out"; then ended="lobby reached"
  elif grep -q "Loader: internal error. Please try again" "$work/out"; then ended="launcher error and fix button"
  else ended="UNEXPECTED: $(tail -1 "$work/out")"; fi
  if [[ -d "$work/outside" && -n "$(ls -A "$work/outside")" ]]; then ended="$ended; WROTE OUTSIDE"; fi
  why=$({ grep -o 'Error: .*' "$work/out" || true; } | head -1 | tr '\t\n' '  ' | cut -c1-110)
  printf '%-10s %8s %10.1f  %s\n' "$kind" "$wall" "$(echo "$peak_kb / 1024" | bc -l)" "$ended${why:+ ($why)}"
done

mkdir -p "$work/content"
cp -r "$src/examples/content/." "$work/content"
big="$work/content/data/big.bin"
echo
printf '%-14s %8s %10s %7s %6s  %s\n' index wall_s peak_mb ranges whole "how it ended"
for kind in good overlap order past billion hash; do
  rm -rf "$work/store" "$work/data" "$work/settings"
  python3 -c "import random, sys; open(sys.argv[1], 'wb').write(random.Random(27).randbytes(16 << 20))" "$big"
  "$kt" publish --content "$work/content" --module "$module" --version 1.0 --out "$work/store" >/dev/null
  KT_SERVE_KEY="$key" "$kt" serve --store "$work/store" --port 0 --settings-out "$work/settings" >"$work/serve.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do [[ -s "$work/settings/KTNetworkManager.asset" ]] && break; sleep 0.05; done
  # The first version on the device.
  "$player" --settings "$work/settings" --data "$work/data" --plain --until-scene scene_lobby --run-for 8 >"$work/out" 2>&1 || true
  grep -q "(scene scene_lobby reached)" "$work/out" || { echo "$kind: the first run did not reach the lobby"; tail -5 "$work/out"; exit 1; }
  python3 -c "import sys; f = open(sys.argv[1], 'r+b'); f.seek(9_000_000); f.write(b'CHANGED!')" "$big"
  "$kt" publish --content "$work/content" --module "$module" --version 1.0 --out "$work/store" >/dev/null
  [[ $kind == good ]] || python3 "$here/make_hostile.py" "$work/store" Android "index-$kind" >/dev/null
  mark=$(wc -l <"$work/serve.log")
  /usr/bin/time -f "%e %M" -o "$work/time" "$player" --settings "$work/settings" --data "$work/data" --plain \
    --until-scene scene_lobby --run-for 8 >"$work/out" 2>&1 || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  read -r wall peak_kb < <(tail -1 "$work/time")
  log=$(tail -n +"$((mark + 1))" "$work/serve.log")
  ranges=$(grep -c '/coredatas/big\.bin 206' <<<"$log" || true)
  whole=$(grep -c '/coredatas/big\.bin 200' <<<"$log" || true)
  if grep -q "(scene scene_lobby reached)" "$work/out"; then ended="lobby reached"; else ended="UNEXPECTED: $(tail -1 "$work/out")"; fi
  cmp -s "$big" "$(find "$work/data" -name big.bin -print -quit)" || ended="$ended; big.bin NOT UPDATED"
  why=$({ grep -o 'Delta transfer of .*' "$work/out" || true; } | head -1 | sed -E 's|http://[^ ]*/||g' | cut -c1-150)
  printf '%-14s %8s %10.1f %7s %6s  %s\n' "$kind" "$wall" "$(echo "$peak_kb / 1024" | bc -l)" "$ranges" "$whole" \
    "$ended${why:+ ($why)}"
done
