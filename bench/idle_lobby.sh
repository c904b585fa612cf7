#!/usr/bin/env bash
# The war lobby at rest in a window against a plain SDL program presenting a
# whole 1280x720 frame at 60 fps: CPU of each whole process (all threads, user
# + system) over the same 10 s, side by side. Target: the player at most 2 % of
# a core. Runs under its own Xvfb (Mesa's GL on the CPU: llvmpipe).
#
#   bench/idle_lobby.sh [build-dir]      (default build/release, with -DKT_BUILD_BENCH=ON)
set -euo pipefail
build=${1:-build/release}
kt="$build/tools/kt"
anchor="$build/bench/bench_sdl_idle"
[[ -x $kt && -x $anchor ]] || { echo "build kt, ktshell_player and bench_sdl_idle in $build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
Xvfb :97 -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1
export DISPLAY=:97

# CPU seconds (user + system) of a process so far.
cpu() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) / t}' "/proc/$1/stat"; }
# Percent of a core a process uses over 10 s.
measure() {
  local a b; a=$(cpu "$1"); sleep 10; b=$(cpu "$1")
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", (b - a) * 10 }'
}

# The player: kt demo's first run, lingering in the lobby.
"$kt" demo --window --linger 25 >"$work/demo.log" 2>&1 &
demo=$!
for _ in $(seq 1 600); do grep -q "scene scene_lobby loaded" "$work/demo.log" && break; sleep 0.1; done
sleep 2
player=$(pgrep -P "$demo" -x ktshell | head -1 || true)
[[ -n $player ]] || { echo "the player did not start" >&2; cat "$work/demo.log"; exit 1; }
p=$(measure "$player")
wait || true

"$anchor" 14 &
sleep 2
s=$(measure $!)
wait || true
echo "idle lobby, 10 s, whole process: player $p % of a core (target 2 %) | plain SDL 60 fps full-frame present $s %"
grep "frames drawn in" "$work/demo.log" | head -1
