#!/usr/bin/env bash
# Both examples' lobbies at rest in a window against a plain SDL program
# presenting a whole 1280x720 frame at 60 fps (bench_sdl_idle): CPU of each
# whole process (all threads, user + system) over the same 10 s, side by side.
# Target: the player at most 2 % of a core. Runs under its own Xvfb (Mesa's GL
# on the CPU: llvmpipe), its screen larger than the windows: a window as large
# as the whole screen costs SDL's anchor many times more there.
#
# Each example is published, served by `kt serve` (the war example with its
# game server) and played by ktshell in a window with --until-scene for the
# lobby and --linger, so the player rests in the lobby while it is measured.
#
#   bench/idle_lobby.sh [build-dir] [gpu|software]   (default build/release, gpu)
set -euo pipefail
build=${1:-build/release}
renderer=${2:-gpu}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kt="$build/tools/kt"
player="$build/tools/ktshell"
anchor="$build/bench/bench_sdl_idle"
for f in "$kt" "$player" "$anchor" "$build/examples/war_game_module/CodeLib.dll.file" \
         "$build/examples/example_game_module/CodeLib.dll.file"; do
  [[ -e $f ]] || { echo "missing $f: build kt, ktshell_player, bench_sdl_idle, example_game_module and war_game_module in $build (-DKT_BUILD_BENCH=ON)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 1 50); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

# CPU seconds (user + system) of a process so far.
cpu() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# Percent of a core a process uses over 10 s.
measure() {
  local a b; a=$(cpu "$1"); sleep 10; b=$(cpu "$1")
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b - a) * 10 }'
}

# lobby NAME CONTENT MODULE APP SCENE: the player's CPU at rest in SCENE.
lobby() {
  local name=$1 content=$2 module=$3 app=$4 scene=$5 dir="$work/$1"
  mkdir -p "$dir"
  "$kt" publish --content "$content" --module "$module" --version 1.0 --out "$dir/store" >"$dir/publish.log" 2>&1
  "$kt" serve --store "$dir/store" --port 0 --key idle-bench-key --app "$app" --settings-out "$dir/settings" --quiet \
    >"$dir/serve.log" 2>&1 &
  local serve=$!
  pids+=("$serve")
  for _ in $(seq 1 100); do [[ -f $dir/settings/KTNetworkManager.asset ]] && break; sleep 0.1; done
  "$player" --settings "$dir/settings" --data "$dir/data" --window --renderer "$renderer" --until-scene "$scene" \
    --linger 16 --run-for 90 >"$dir/player.log" 2>&1 &
  local p=$!
  pids+=("$p")
  for _ in $(seq 1 900); do grep -q "scene $scene loaded" "$dir/player.log" && break; sleep 0.1; done
  grep -q "scene $scene loaded" "$dir/player.log" || { echo "$name: the lobby did not come up" >&2; tail -20 "$dir/player.log" >&2; exit 1; }
  sleep 3  # its entrance tweens end
  local use; use=$(measure "$p")
  wait "$p" || true
  kill "$serve" 2>/dev/null || true
  wait "$serve" 2>/dev/null || true
  echo "$name lobby at rest, 10 s, whole process: $use % of a core (target 2 %); $(grep -o 'window frames drawn in.*' "$dir/player.log" | head -1)"
}

"$anchor" 14 &
a=$!
pids+=("$a")
sleep 2
s=$(measure $a)
wait "$a" || true
echo "plain SDL, 60 fps full-frame clear + copy + present: $s % of a core (the anchor)"
lobby war "$src/examples/war/content" "$build/examples/war_game_module/CodeLib.dll.file" war scene_war_lobby
lobby first "$src/examples/content" "$build/examples/example_game_module/CodeLib.dll.file" example scene_lobby
