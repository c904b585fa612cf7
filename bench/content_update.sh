#!/usr/bin/env bash
# Content-update benchmark: a first-run update (all 2,000 files downloaded and
# verified) and an up-to-date check (nothing changed), against curl plus md5sum
# doing the same work on the same loopback server in the same run.
#
#   bench/content_update.sh [build-dir] [runs]     (defaults: build/bench, 3)
#
# Needs: cmake and the build's packages, python3, curl, md5sum, GNU time
# (/usr/bin/time), about 1 GB free in $TMPDIR. Prints the median of the runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${1:-$src/build/bench}
runs=${2:-3}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_BENCH=ON -DKT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kt_bench_store_server kt_bench_content_update -j4 >"$build/bench-build.log" 2>&1 || { tail -30 "$build/bench-build.log"; exit 1; }
server_bin="$build/bench/kt_bench_store_server"
client_bin="$build/bench/kt_bench_content_update"

work=$(mktemp -d "${TMPDIR:-/tmp}/kt-bench-XXXXXX")
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "store: $(python3 "$here/make_store.py" "$work/store")"
"$server_bin" "$work/store" >"$work/port" &
server_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")
url="http://127.0.0.1:$port/v1.0/Android/coredatas"

# curl's transfer list: one url/output pair per file of the manifest.
awk -v url="$url" -v out="$work/ref" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", url, $2, out, $2 }' \
  "$work/store/md5sums.txt" >"$work/curl.cfg"
cp "$work/store/md5sums.txt" "$work/md5sums.txt"

# measure <label> <command...>: appends "label wall_s peak_kb" to $work/results
measure() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
  echo "$label $(cat "$work/time")" >>"$work/results"
}

for run in $(seq "$runs"); do
  rm -rf "$work/device" "$work/ref"
  mkdir -p "$work/ref"
  measure ours_first "$client_bin" "$url" "$work/device/resources/files"
  measure ours_check "$client_bin" "$url" "$work/device/resources/files"
  grep -q "manifest: 0 of 2000" "$work/out" || { echo "up-to-date run downloaded files:"; cat "$work/out"; exit 1; }
  measure curl_first curl --parallel --parallel-max 16 -sS --fail -K "$work/curl.cfg"
  measure md5_first sh -c "cd '$work/ref' && md5sum --quiet -c '$work/md5sums.txt'"
  measure md5_check sh -c "cd '$work/ref' && md5sum --quiet -c '$work/md5sums.txt'"
  rm -rf "$work/device"
  measure ours_first_60fps "$client_bin" "$url" "$work/device/resources/files" --fps 60
done

python3 - "$work/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, kb = line.split()
    rows.setdefault(label, []).append((float(wall), int(kb)))
def med(label):
    r = rows[label]
    return statistics.median(w for w, _ in r), max(k for _, k in r) / 1024
ow, om = med("ours_first"); cw, cm = med("curl_first"); mw, mm = med("md5_first")
print(f"(a) first-run update   ours {ow:6.2f} s {om:7.1f} MB peak | curl+md5sum {cw + mw:6.2f} s "
      f"(curl {cw:.2f} + md5sum {mw:.2f}) {max(cm, mm):7.1f} MB peak")
fw, fm = med("ours_first_60fps")
print(f"    same at 60 frames/s ours {fw:6.2f} s {fm:7.1f} MB peak")
ow, om = med("ours_check"); mw, mm = med("md5_check")
print(f"(b) up-to-date check   ours {ow:6.2f} s {om:7.1f} MB peak | md5sum      {mw:6.2f} s {mm:7.1f} MB peak")
print(f"runs: {len(rows['ours_first'])} (medians; peak memory is the largest seen)")
PY
