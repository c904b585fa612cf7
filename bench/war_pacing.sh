#!/usr/bin/env bash
# The window at 60 fps during the casino-war deals: `kt demo --window` under
# its own Xvfb (Mesa's GL on the CPU: llvmpipe), with the player timing every
# frame (KTSHELL_FRAME_TIMES). Of each run, 600 frames at the table (from half
# a second after it loaded, through the three scripted deals) are summed up:
# median, 99th percentile, worst and frames over 16.7 ms of the whole frame
# (step + events + walk + draw + present), and the phases of the slowest
# three, with the main thread's CPU time and the times the system took the CPU
# away from it, so that our work and the shared machine's tell apart.
#
#   bench/war_pacing.sh [build-dir] [runs] [WxH] [gpu|software]   (default build/release, 3, 1280x720, gpu)
set -euo pipefail
build=${1:-build/release}
runs=${2:-3}
size=${3:-1280x720}
renderer=${4:-gpu}
kt="$build/tools/kt"
[[ -x $kt && -x $build/tools/ktshell ]] || { echo "build kt, ktshell_player, example_game_module and war_game_module in $build first" >&2; exit 1; }
work=$(mktemp -d)
xvfb_pid=
cleanup() { [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 1 50); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"

echo "war deals in a $size window at 60 fps ($renderer), $runs runs of 600 frames ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
for run in $(seq 1 "$runs"); do
  mkdir -p "$work/run$run"
  KTSHELL_FRAME_TIMES="$work/run$run" "$kt" demo --window --size "$size" --renderer "$renderer" >"$work/run$run.log" 2>&1 ||
    { echo "run $run: kt demo failed" >&2; tail -20 "$work/run$run.log" >&2; exit 1; }
  csv=$(grep -l scene_war_table "$work/run$run"/*.csv | head -1)
  python3 - "$csv" "$run" <<'EOF'
import csv, sys
rows = [r for r in csv.DictReader(open(sys.argv[1])) if r["scene"] == "scene_war_table"]
t0 = float(rows[0]["at_ms"])
rows = [r for r in rows if float(r["at_ms"]) - t0 >= 500][:600]
phases = ["step_ms", "events_ms", "walk_ms", "draw_ms", "present_ms"]
for r in rows:
    r["total"] = sum(float(r[p]) for p in phases)
tot = sorted(r["total"] for r in rows)
over = sum(1 for v in tot if v > 1000 / 60)
print("run %s: %d frames at the table: median %.2f ms, p99 %.2f ms, worst %.2f ms; %d over 16.7 ms" %
      (sys.argv[2], len(tot), tot[len(tot) // 2], tot[min(len(tot) - 1, len(tot) * 99 // 100)], tot[-1], over))
ours = sorted(float(r["step_ms"]) + float(r["events_ms"]) + float(r["walk_ms"]) + float(r["draw_ms"]) for r in rows)
print("  ours (step + events + walk + submit): median %.2f ms, worst %.2f ms; the present (the GL driver) median %.2f ms" %
      (ours[len(ours) // 2], ours[-1], sorted(float(r["present_ms"]) for r in rows)[len(rows) // 2]))
for i, r in enumerate(sorted(rows, key=lambda r: -r["total"])[:3]):
    print("  slowest %d: %.2f ms = step %s + events %s + walk %s + submit %s + present %s; main thread CPU %s ms, "
          "preempted %s times" % (i + 1, r["total"], r["step_ms"], r["events_ms"], r["walk_ms"], r["draw_ms"],
                                  r["present_ms"], r["cpu_ms"], r["preempted"]))
EOF
done
