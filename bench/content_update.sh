#!/usr/bin/env bash
# Content-update benchmark: our update client at the player's pace (frames at 60
# per second) and unpaced, side by side in one run with the tools a user would
# pick instead, all against one real nginx on loopback:
#
#   - first-run update of the 2,000-file / 239 MB store and of 20,000 x 4 kB:
#     ours vs `curl --parallel --parallel-max 16` alone and curl + md5sum -c;
#   - up-to-date check (nothing changed) vs `xargs -P15 md5sum` with the files
#     split evenly over the 15 processes, 20,000 x 4 kB also by hyperfine;
#   - 100,000 x 1 kB: first run and check, peak memory and time per file
#     against 20,000 files; 10 files for the check's fixed cost;
#   - 2,000 x 4 kB over HTTPS (HTTP/2 offered, a private CA) through a proxy
#     that behaves like a phone's link (50 ms round trip, 20 Mbit/s), vs the
#     link's physical time (bytes / bandwidth + one round trip) and vs curl;
#   - peak memory of every run, and the main thread's cost per frame.
#
#   bench/content_update.sh [build-dir] [runs]     (defaults: build/bench, 3)
#
# Needs: cmake and the build's packages, nginx, openssl, python3, curl, md5sum,
# GNU time (/usr/bin/time), hyperfine, about 1.2 GB free in $TMPDIR. Prints medians.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/nginx_lib.sh"
src=$(dirname "$here")
build=${1:-$src/build/bench}
runs=${2:-3}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_BENCH=ON -DKT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kt_bench_content_update -j4 >"$build/bench-build.log" 2>&1 || { tail -30 "$build/bench-build.log"; exit 1; }
client_bin="$build/bench/kt_bench_content_update"

work=$(mktemp -d "${TMPDIR:-/tmp}/kt-bench-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "stores:"
echo "  big:   $(python3 "$here/make_store.py" "$work/www/big")"
echo "  small: $(python3 "$here/make_store.py" "$work/www/small" 20000 4096)"
echo "  tiny:  $(python3 "$here/make_store.py" "$work/www/tiny" 100000 1024)"
echo "  phone: $(python3 "$here/make_store.py" "$work/www/phone" 2000 4096)"
echo "  few:   $(python3 "$here/make_store.py" "$work/www/few" 10 4096)"
echo "  big, signed: $(python3 "$here/sign_store.py" "$work/www/big" "$work/www/bigsigned")"
chmod -R a+rX "$work/www"

bench_ca "$work"
bench_nginx "$work" "$work/www" 4 "access_log off;" "tcp_nopush on;" "keepalive_requests 1000000;"
bench_link_proxy "$work" "$nginx_https_port"
bench_wait "$work" "http://127.0.0.1:$nginx_http_port/big/md5sums.txt"

# curl's transfer list for a store: one url/output pair per file of the manifest.
curl_cfg() {  # <store> <base-url> <out-dir>
  awk -v url="$2/$1/v1.0/Android/coredatas" -v out="$3" '{ printf "url = \"%s/%s\"\noutput = \"%s/%s\"\n", url, $2, out, $2 }' \
    "$work/www/$1/md5sums.txt"
}

# measure <label> <command...>: appends "label wall_s peak_kb" to results and
# keeps the command's output as out.<label>
measure() {
  local label=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out.$label" 2>&1 || { cat "$work/out.$label"; exit 1; }
  echo "$label $(cat "$work/time")" >>"$work/results"
  cat "$work/out.$label" >>"$work/out.$label.all"
}

# md5sum over every data file of a folder, the files split evenly over 15
# processes (what a user would type to use all the cores).
# Prints the command; the files are counted before it is timed.
md5_even() {  # <folder>
  local n
  n=$(find "$1" -name 'data_*' | wc -l)
  echo "cd '$1' && find . -name 'data_*' -print0 | xargs -0 -P15 -n $(( (n + 14) / 15 )) md5sum >/dev/null"
}

# measure_ms: as measure, with the wall time to the microsecond (GNU time gives
# hundredths, and an up-to-date check takes a few of them); for the checks and
# the hashing tools they are held against, both timed alike.
measure_ms() {
  local label=$1; shift
  local t0=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/out.$label" 2>&1 || { cat "$work/out.$label"; exit 1; }
  local t1=$EPOCHREALTIME
  echo "$label $(python3 -c "print(f'{$t1 - $t0:.6f}')") $(tail -1 "$work/time")" >>"$work/results"
  cat "$work/out.$label" >>"$work/out.$label.all"
}

plain="http://127.0.0.1:$nginx_http_port"
tls="https://127.0.0.1:$proxy_port"
for run in $(seq "$runs"); do
  echo "run $run of $runs"
  for s in big small; do
    url="$plain/$s/v1.0/Android/coredatas"
    rm -rf "$work/device"
    measure "${s}_ours" "$client_bin" "$url" "$work/device/resources/files"
    measure_ms "${s}_check" "$client_bin" "$url" "$work/device/resources/files"
    grep -q "manifest: 0 of" "$work/out.${s}_check" || { echo "up-to-date run downloaded files:"; cat "$work/out.${s}_check"; exit 1; }
    rm -rf "$work/device"
    measure "${s}_ours60" "$client_bin" "$url" "$work/device/resources/files" --fps 60
    rm -rf "$work/ref" && mkdir -p "$work/ref"
    curl_cfg "$s" "$plain" "$work/ref" >"$work/curl.cfg"
    measure "${s}_curl" curl --parallel --parallel-max 16 -sS --fail -K "$work/curl.cfg"
    measure "${s}_md5" sh -c "cd '$work/ref' && md5sum --quiet -c '$work/www/$s/md5sums.txt'"
    measure_ms "${s}_md5x15" sh -c "$(md5_even "$work/ref")"
  done
  # 10 files: the check's fixed cost (start, the request, exit) beside md5sum's.
  url="$plain/few/v1.0/Android/coredatas"
  rm -rf "$work/device"
  "$client_bin" "$url" "$work/device/resources/files" >/dev/null
  measure_ms few_check "$client_bin" "$url" "$work/device/resources/files"
  measure_ms few_md5x15 sh -c "$(md5_even "$work/device/resources/files")"
  # 100,000 x 1 kB: the first run and the check, for their memory and for a
  # time per file that stays flat from 20,000 files up.
  url="$plain/tiny/v1.0/Android/coredatas"
  rm -rf "$work/device"
  measure tiny_ours "$client_bin" "$url" "$work/device/resources/files"
  measure_ms tiny_check "$client_bin" "$url" "$work/device/resources/files"
  grep -q "manifest: 0 of" "$work/out.tiny_check" || { echo "up-to-date run downloaded files:"; cat "$work/out.tiny_check"; exit 1; }
  measure_ms tiny_md5x15 sh -c "$(md5_even "$work/device/resources/files")"
  rm -rf "$work/device"
  # Signed content: the first run and the up-to-date check with the signature and
  # SHA-256 verified, against sha256sum next to md5sum over the same files.
  url="$plain/bigsigned/v1.0/Android/coredatas"
  key="$work/www/bigsigned/publisher.pub"
  rm -rf "$work/device"
  measure signed_ours60 "$client_bin" "$url" "$work/device/resources/files" --fps 60 --trusted-key "$key"
  measure_ms signed_check "$client_bin" "$url" "$work/device/resources/files" --trusted-key "$key"
  grep -q "manifest: 0 of" "$work/out.signed_check" || { echo "signed up-to-date run downloaded files:"; cat "$work/out.signed_check"; exit 1; }
  measure_ms signed_sha256x15 sh -c "cd '$work/device/resources/files' && ls data_* | xargs -P15 -n 100 sha256sum >/dev/null"
  measure_ms signed_bothx15 sh -c "cd '$work/device/resources/files' && ls data_* | xargs -P15 -n 100 sh -c 'md5sum \"\$@\"; sha256sum \"\$@\"' _ >/dev/null"
  url="$tls/phone/v1.0/Android/coredatas"
  rm -rf "$work/device"
  measure phone_ours env CURL_CA_BUNDLE="$work/ca.pem" "$client_bin" "$url" "$work/device/resources/files"
  rm -rf "$work/device"
  measure phone_ours60 env CURL_CA_BUNDLE="$work/ca.pem" "$client_bin" "$url" "$work/device/resources/files" --fps 60
  rm -rf "$work/ref" && mkdir -p "$work/ref"
  curl_cfg phone "$tls" "$work/ref" >"$work/curl.cfg"
  measure phone_curl100 curl --http2 --parallel --parallel-max 100 --cacert "$work/ca.pem" -sS --fail -K "$work/curl.cfg"
  measure phone_curl16 curl --http2 --parallel --parallel-max 16 --cacert "$work/ca.pem" -sS --fail -K "$work/curl.cfg"
done
phone_bytes=$(du -cb "$work/www/phone/v1.0/Android/coredatas"/data_* | tail -1 | cut -f1)

# The check of 20,000 x 4 kB against md5sum side by side, alternating runs by
# hyperfine, after one first run fills the device.
url="$plain/small/v1.0/Android/coredatas"
rm -rf "$work/device"
"$client_bin" "$url" "$work/device/resources/files" >/dev/null
n=$(find "$work/device/resources/files" -name 'data_*' | wc -l)
hyperfine -N -w 3 -r $((runs * 10)) --export-json "$work/hyperfine.json" \
  "$client_bin $url $work/device/resources/files" \
  "sh -c 'cd $work/device/resources/files && find . -name data_\* -print0 | xargs -0 -P15 -n $(( (n + 14) / 15 )) md5sum >/dev/null'" \
  >"$work/hyperfine.out" 2>&1 || { cat "$work/hyperfine.out"; exit 1; }

python3 - "$work" "$phone_bytes" <<'PY'
import json, re, statistics, sys
work, phone_bytes = sys.argv[1], int(sys.argv[2])
rows = {}
for line in open(f"{work}/results"):
    label, wall, kb = line.split()
    rows.setdefault(label, []).append((float(wall), int(kb)))
def t(label): return statistics.median(w for w, _ in rows[label])
def mb(label): return max(k for _, k in rows[label]) / 1024
def frame(label):
    worst = [0.0, 0.0, 0.0]
    for m in re.finditer(r"CPU: first frame ([\d.]+) ms, then max ([\d.]+) ms, p99 ([\d.]+) ms", open(f"{work}/out.{label}.all").read()):
        worst = [max(a, float(b)) for a, b in zip(worst, m.groups())]
    return worst
def verdict(ok): return "ok" if ok else "MISSED"
peak = 0.0
print()
print("== first-run update (medians; ratio = ours at 60 fps / curl alone) ==")
print(f"{'store':24} {'ours@60fps':>10} {'unpaced':>9} {'curl -P16':>10} {'curl+md5sum':>12} {'ratio':>7}  target")
for s, name, target in (("big", "2,000 files / 239 MB", 1.0), ("small", "20,000 x 4 kB", 1.2)):
    r = t(f"{s}_ours60") / t(f"{s}_curl")
    print(f"{name:24} {t(s + '_ours60'):9.2f}s {t(s + '_ours'):8.2f}s {t(s + '_curl'):9.2f}s "
          f"{t(s + '_curl') + t(s + '_md5'):11.2f}s {r:6.2f}x  <= {target}x {verdict(r <= target)}")
print()
print("== up-to-date check (ratio = ours / xargs -P15 md5sum, the files split evenly) ==")
hf = [r["median"] for r in json.load(open(f"{work}/hyperfine.json"))["results"]]
r = hf[0] / hf[1]
print(f"{'20,000 x 4 kB, hyperfine':24} ours {hf[0]:6.3f}s  xargs -P15 md5sum {hf[1]:6.3f}s  {r:5.2f}x  <= 1.0x {verdict(r <= 1.0)}")
for s, name in (("big", "2,000 files / 239 MB"), ("small", "20,000 x 4 kB"), ("tiny", "100,000 x 1 kB"),
                ("few", "10 x 4 kB (fixed cost)")):
    r = t(f"{s}_check") / t(f"{s}_md5x15")
    print(f"{name:24} ours {t(s + '_check'):6.3f}s  xargs -P15 md5sum {t(s + '_md5x15'):6.3f}s  {r:5.2f}x"
          + ("  <= 1.0x " + verdict(r <= 1.0) if s == "big" else ""))
per20, per100 = t("small_check") / 20000 * 1e6, t("tiny_check") / 100000 * 1e6
print(f"per file: {per20:.2f} us at 20,000 files, {per100:.2f} us at 100,000 ({per100 / per20:.2f}x: linear at <= 1.0x "
      f"{verdict(per100 <= per20 * 1.05)})")
for label, name in (("tiny_check", "check"), ("tiny_ours", "first run")):
    print(f"100,000 x 1 kB {name}: peak {mb(label):.1f} MB  <= 64 MB {verdict(mb(label) <= 64)}")
first, worst, p99 = frame("small_ours60")
print(f"data manager, 20,000 x 4 kB at 60 fps: first frame {first:.1f} ms, then max {worst:.2f} ms; "
      f"peak {mb('small_ours60'):.1f} MB  <= 64 MB {verdict(mb('small_ours60') <= 64)}")
print()
print("== signed store (2,000 files / 239 MB; signature and SHA-256 checked besides MD5) ==")
r = t("signed_ours60") / t("big_ours60")
print(f"first run at 60 fps: signed {t('signed_ours60'):.2f}s, unsigned {t('big_ours60'):.2f}s ({r:.2f}x)")
r = t("signed_check") / t("signed_bothx15")
print(f"up-to-date check: signed {t('signed_check'):.3f}s, unsigned {t('big_check'):.3f}s | xargs -P15 sha256sum "
      f"{t('signed_sha256x15'):.3f}s, md5sum+sha256sum {t('signed_bothx15'):.3f}s ({r:.2f}x of the latter)")
print()
phys = phone_bytes * 8 / 20e6 + 0.050
r = t("phone_ours60") / phys
print("== phone-like link: 2,000 x 4 kB over HTTPS, 50 ms round trip, 20 Mbit/s ==")
print(f"physical time {phys:.2f}s | ours@60fps {t('phone_ours60'):.2f}s ({r:.2f}x, <= 1.2x {verdict(r <= 1.2)}) | "
      f"unpaced {t('phone_ours'):.2f}s ({t('phone_ours') / phys:.2f}x) | curl h2 x100 {t('phone_curl100'):.2f}s "
      f"({t('phone_curl100') / phys:.2f}x) | curl x16 {t('phone_curl16'):.2f}s ({t('phone_curl16') / phys:.2f}x)")
print()
print("== peak memory (largest of the runs) and the main thread per frame at 60 fps ==")
for label in sorted(rows):
    if label.endswith(("ours", "ours60", "check")) and not label.startswith(("signed", "tiny")):
        peak = max(peak, mb(label))
        line = f"{label:14} {mb(label):7.1f} MB"
        if label.endswith("ours60"):
            first, worst, p99 = frame(label)
            line += f"   main thread CPU: first frame {first:.1f} ms, then max {worst:.2f} ms, p99 {p99:.2f} ms"
        print(line)
print(f"largest: {peak:.1f} MB  <= 64 MB {verdict(peak <= 64)}   (curl: {max(mb(l) for l in rows if 'curl' in l):.1f} MB)")
print(f"runs: {len(rows['big_ours'])}")
PY
