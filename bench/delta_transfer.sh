#!/usr/bin/env bash
# Delta-transfer benchmark: a changed big file or bundle brought up to date by
# our chunk indexes and Range requests, side by side in one run with zsync
# (its own control file and ranges) and a whole-file fetch (curl), all against
# one real nginx on loopback; bytes are what nginx sent ($body_bytes_sent).
#
#   - one 50 MB file with 8 bytes changed;
#   - one 50 MB bundle (zip, 50 entries of 1 MB) with one entry changed;
#   - a 50 MB file changed completely (ours against our whole download of it,
#     both over the older copy on the device, in alternating pairs; on
#     loopback and once over the phone-like link), with the time of each step
#     before the whole download starts;
#   - a 50 MB file with 64 edits of 8 bytes spread over it: ours with
#     multi-range requests (nginx answers multipart/byteranges) and ours
#     against a server block with `max_ranges 1` (nginx answers a multi-range
#     request with the whole file: one refused request, then one range each);
#   - the 8-byte case and the 64 edits over a phone-like link (HTTPS, 50 ms
#     round trip, 20 Mbit/s), the latter with and without multi-range;
#   - chunking the older copy against the MD5 pass over it.
#
#   bench/delta_transfer.sh [build-dir] [runs] [pairs]   (defaults: build/bench, 3, 7)
#
# Every fetch of ours, delta or whole, starts from the device as a player has
# it: the older copy at the destination, written back to disk (replacing it
# costs the same either way, some 15 ms for 50 MB here).
#
# Needs: cmake and the build's packages, nginx, openssl, python3, curl, zsync
# and zsyncmake, about 600 MB free in $TMPDIR. Prints medians and ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/nginx_lib.sh"
src=$(dirname "$here")
build=${1:-$src/build/bench}
runs=${2:-3}
pairs=${3:-7}  # complete-change pairs per run: its ratio is a few ms on 0.1 s

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKT_BUILD_BENCH=ON -DKT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kt_bench_delta -j4 >"$build/bench-delta-build.log" 2>&1 || { tail -30 "$build/bench-delta-build.log"; exit 1; }
client="$build/bench/kt_bench_delta"

work=$(mktemp -d "${TMPDIR:-/tmp}/kt-delta-XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/old"
python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rng = random.Random(27)
def rand(n): return rng.randbytes(n)
big = bytearray(rand(50 * 1000 * 1000))
open(f"{work}/old/file.bin", "wb").write(big)
big[31_000_000:31_000_008] = b"CHANGED!"
open(f"{work}/www/file.bin", "wb").write(big)
open(f"{work}/www/other.bin", "wb").write(rand(len(big)))  # changed completely
open(f"{work}/old/other.bin", "wb").write(bytes(big))
entries = [rand(1000 * 1000) for _ in range(50)]
def bundle(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for i, e in enumerate(entries):
            info = zipfile.ZipInfo(f"assets/{i:02}.bin", date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, e)
bundle(f"{work}/old/bundle.zip", entries)
entries[23] = rand(1000 * 1000)
bundle(f"{work}/www/bundle.zip", entries)
with zipfile.ZipFile(f"{work}/www/bundle.zip") as z:
    print(z.getinfo("assets/23.bin").compress_size, file=open(f"{work}/entry_size", "w"))
scatter = bytearray(rand(50 * 1000 * 1000))
open(f"{work}/old/scatter.bin", "wb").write(scatter)
for i in range(64):
    at = i * (len(scatter) // 64) + 12345
    scatter[at:at + 8] = b"CHANGED!"
open(f"{work}/www/scatter.bin", "wb").write(scatter)
PY
for f in file other bundle scatter; do
  ext=bin; [[ $f == bundle ]] && ext=zip
  "$client" index "$work/www/$f.$ext" "$work/www/$f.$ext.chunks" >"$work/$f.sha"
  (cd "$work/www" && zsyncmake -o "$f.$ext.zsync" -u "$f.$ext" "$f.$ext" >/dev/null 2>&1)
done
chmod -R a+rX "$work/www"

bench_ca "$work"
# Beside the usual two, the same files from servers that take one range per
# request (plain and HTTPS).
one_port=$(bench_free_port)
one_tls_port=$(bench_free_port)
bench_nginx "$work" "$work/www" 2 "log_format bytes '\$body_bytes_sent';" "access_log $work/nginx/access.log bytes;" \
  "server { listen 127.0.0.1:$one_port; root $work/www; max_ranges 1; }" \
  "server { listen 127.0.0.1:$one_tls_port ssl http2 sndbuf=128k; ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key; root $work/www; max_ranges 1; }"
mkdir -p "$work/one"
bench_link_proxy "$work/one" "$one_tls_port"
bench_link_proxy "$work" "$nginx_https_port"
bench_wait "$work/one" "http://127.0.0.1:$one_port/file.bin.chunks"
phone_one="https://127.0.0.1:$proxy_port"
bench_wait "$work" "http://127.0.0.1:$nginx_http_port/file.bin.chunks"
plain="http://127.0.0.1:$nginx_http_port"
plain_one="http://127.0.0.1:$one_port"
phone="https://127.0.0.1:$proxy_port"

# measure <label> <command...>: appends "label seconds bytes-nginx-sent" to results.
measure() {
  local label=$1; shift
  : >"$work/nginx/access.log.mark"
  local before; before=$(wc -l <"$work/nginx/access.log")
  local t0=$EPOCHREALTIME
  "$@" >"$work/out.$label" 2>&1 || { echo "$label failed:"; cat "$work/out.$label"; exit 1; }
  local t1=$EPOCHREALTIME
  sleep 0.05  # nginx writes the log line after the response
  local bytes; bytes=$(tail -n +"$((before + 1))" "$work/nginx/access.log" | awk '{ s += $1 } END { print s + 0 }')
  echo "$label $(python3 -c "print(f'{$t1 - $t0:.4f}')") $bytes" >>"$work/results"
}

md5() { md5sum "$1" | cut -d' ' -f1; }
# device <file>: a device folder holding the older copy of <file>, on disk.
device() {
  rm -rf "$work/dev" && mkdir -p "$work/dev" && cp "$work/old/$1" "$work/dev/$1" && sync "$work/dev/$1"
}
for run in $(seq "$runs"); do
  echo "run $run of $runs"
  for f in file.bin bundle.zip other.bin scatter.bin; do
    stem=${f%.*}
    sha=$(cat "$work/$stem.sha")
    want=$(md5 "$work/www/$f")
    n=1; [[ $stem == other ]] && n=$pairs
    for _ in $(seq "$n"); do
      device "$f"
      measure "${stem}_ours" "$client" fetch "$plain/$f" "$plain/$f.chunks" "$sha" "$work/dev/$f" "$work/dev/$f" "$want"
      [[ $(md5 "$work/dev/$f") == "$want" ]] || { echo "ours built a wrong $f"; exit 1; }
      grep -o 'whole=[01]' "$work/out.${stem}_ours" >>"$work/whole.$stem"
      grep -o 'requests=[0-9]*' "$work/out.${stem}_ours" | sed "s/^/${stem}_ours /" >>"$work/requests"
      [[ $stem == other ]] && grep -o 'index_s=.*decided_s=[0-9.]*' "$work/out.other_ours" >>"$work/steps"
      # Our whole download of the same update, alternating with ours.
      device "$f"
      measure "${stem}_get" "$client" get "$plain/$f" "$work/dev/$f" "$want"
    done
    if [[ $stem == scatter ]]; then
      device "$f"
      measure scatter_one "$client" fetch "$plain_one/$f" "$plain_one/$f.chunks" "$sha" "$work/dev/$f" "$work/dev/$f" "$want"
      [[ $(md5 "$work/dev/$f") == "$want" ]] || { echo "ours built a wrong $f from one range at a time"; exit 1; }
      grep -o 'requests=[0-9]*' "$work/out.scatter_one" | sed "s/^/scatter_one /" >>"$work/requests"
    fi
    rm -rf "$work/dev" && mkdir -p "$work/dev"
    measure "${stem}_zsync" sh -c "cd '$work/dev' && zsync -q -i '$work/old/$f' -o '$f' '$plain/$f.zsync'"
    [[ $(md5 "$work/dev/$f") == "$want" ]] || { echo "zsync built a wrong $f"; exit 1; }
    rm -rf "$work/dev" && mkdir -p "$work/dev"
    measure "${stem}_whole" curl -sS --fail -o "$work/dev/$f" "$plain/$f"
  done
  # The phone: our delta against the whole file through the same link.
  sha=$(cat "$work/file.sha")
  device file.bin
  measure phone_ours env CURL_CA_BUNDLE="$work/ca.pem" "$client" fetch "$phone/file.bin" "$phone/file.bin.chunks" "$sha" \
    "$work/dev/file.bin" "$work/dev/file.bin" "$(md5 "$work/www/file.bin")"
  sha=$(cat "$work/scatter.sha")
  for kind in phone_scatter phone_scatter_one; do
    base=$phone; [[ $kind == phone_scatter_one ]] && base=$phone_one
    device scatter.bin
    measure "$kind" env CURL_CA_BUNDLE="$work/ca.pem" "$client" fetch "$base/scatter.bin" "$base/scatter.bin.chunks" "$sha" \
      "$work/dev/scatter.bin" "$work/dev/scatter.bin" "$(md5 "$work/www/scatter.bin")"
    [[ $(md5 "$work/dev/scatter.bin") == $(md5 "$work/www/scatter.bin") ]] || { echo "$kind built a wrong file"; exit 1; }
    grep -o 'requests=[0-9]*' "$work/out.$kind" | sed "s/^/$kind /" >>"$work/requests"
  done
  "$client" cost "$work/old/file.bin" >>"$work/cost"
done
if (( runs > 0 )); then
  # One whole download over the phone link is 20 s; once is enough to show it.
  measure phone_whole curl -sS --fail --cacert "$work/ca.pem" -o "$work/dev/whole.bin" "$phone/file.bin"
  # The complete change over the phone link, ours against our whole download.
  sha=$(cat "$work/other.sha")
  want=$(md5 "$work/www/other.bin")
  device other.bin
  measure phone_other_ours env CURL_CA_BUNDLE="$work/ca.pem" "$client" fetch "$phone/other.bin" "$phone/other.bin.chunks" \
    "$sha" "$work/dev/other.bin" "$work/dev/other.bin" "$want"
  [[ $(md5 "$work/dev/other.bin") == "$want" ]] || { echo "ours built a wrong other.bin over the phone link"; exit 1; }
  device other.bin
  measure phone_other_get env CURL_CA_BUNDLE="$work/ca.pem" "$client" get "$phone/other.bin" "$work/dev/other.bin" "$want"
fi

python3 - "$work" <<'PY'
import os, re, statistics, sys
work = sys.argv[1]
rows = {}
for line in open(f"{work}/results"):
    label, secs, sent = line.split()
    rows.setdefault(label, []).append((float(secs), int(sent)))
def t(l): return statistics.median(s for s, _ in rows[l])
def b(l): return statistics.median(n for _, n in rows[l])
def size(p): return os.path.getsize(f"{work}/www/{p}")
def ok(v): return "ok" if v else "MISSED"
entry = int(open(f"{work}/entry_size").read())
print()
print("== bytes sent by nginx and wall time (medians), side by side ==")
kinds = ("_ours", "_zsync", "_get", "_whole")
print(f"{'case':34} {'ours (delta)':>14} {'zsync':>14} {'ours, whole':>14} {'curl, whole':>14}")
for stem, name in (("file", "50 MB file, 8 bytes changed"), ("bundle", "50 MB bundle, one 1 MB entry"),
                   ("other", "50 MB file changed completely"), ("scatter", "50 MB file, 64 edits of 8 bytes")):
    cells = [f"{b(stem + k) / 1e3:9.0f} kB" for k in kinds]
    print(f"{name:34} " + " ".join(f"{c:>14}" for c in cells))
    cells = [f"{t(stem + k):10.3f} s" for k in kinds]
    print(f"{'':34} " + " ".join(f"{c:>14}" for c in cells))
print("(ours, whole: the same client fetching the file without an index over the older copy, its MD5 checked as it\n"
      " arrives; curl checks nothing and writes to an empty folder)")
print()
print("== ratios and targets ==")
idx = size("file.bin.chunks")
data = b("file_ours") - idx
print(f"8 bytes in 50 MB: {data / 1e3:.0f} kB of data + {idx / 1e3:.1f} kB index "
      f"(<= 256 kB {ok(data <= 256 * 1024)}); index {100 * idx / size('file.bin'):.3f} % of the file "
      f"(<= 0.5 % {ok(idx <= 0.005 * size('file.bin'))}); {b('file_ours') / b('file_zsync'):.2f}x zsync's bytes, "
      f"{b('file_ours') / b('file_whole'):.4f}x a whole download")
bidx = size("bundle.zip.chunks")
bdata = b("bundle_ours") - bidx
print(f"one 1 MB entry in a 50 MB bundle: {bdata / 1e3:.0f} kB + {bidx / 1e3:.1f} kB index = "
      f"{bdata / entry:.2f}x the entry's stored {entry / 1e3:.0f} kB (<= 1.3x {ok(bdata <= 1.3 * entry)}); "
      f"{b('bundle_ours') / b('bundle_zsync'):.2f}x zsync's bytes")
rb, rt = b("other_ours") / b("other_get"), t("other_ours") / t("other_get")
print(f"changed completely: {rb:.4f}x our whole download in bytes (<= 1.02x {ok(rb <= 1.02)}), "
      f"{rt:.3f}x in time (<= 1.1x {ok(rt <= 1.1)}; {t('other_ours'):.4f} s against {t('other_get'):.4f} s, "
      f"{len(rows['other_ours'])} alternating pairs); {t('other_ours') / t('other_whole'):.2f}x curl's time")
steps = [dict(kv.split("=") for kv in line.split()) for line in open(f"{work}/steps")]
def step(k): return 1e3 * statistics.median(float(s[k]) for s in steps)
print(f"  its steps (medians, from the start): index in {step('index_s'):.2f} ms, older copy sampled "
      f"{step('sample_s'):.2f} ms, whole download asked for {step('decided_s'):.2f} ms")
pr = t("phone_other_ours") / t("phone_other_get")
print(f"  over the phone-like link: {t('phone_other_ours'):.2f} s against {t('phone_other_get'):.2f} s = {pr:.3f}x "
      f"(<= 1.1x {ok(pr <= 1.1)}); {b('phone_other_ours') / b('phone_other_get'):.4f}x the bytes")
wholes = {s: open(f"{work}/whole.{s}").read().split() for s in ("file", "bundle", "other", "scatter")}
def fell(s): return f"{wholes[s].count('whole=1')} of {len(wholes[s])}"
print(f"fell back to the whole file: 8-byte {fell('file')}, bundle {fell('bundle')}, complete {fell('other')}, "
      f"64 edits {fell('scatter')}")
reqs = {}
for line in open(f"{work}/requests"):
    label, kv = line.split()
    reqs.setdefault(label, []).append(int(kv.split("=")[1]))
def r(l): return statistics.median(reqs[l])
print(f"64 edits of 8 bytes in 50 MB: {b('scatter_ours') / 1e3:.0f} kB in {r('scatter_ours'):.0f} multi-range requests, "
      f"{t('scatter_ours'):.3f} s; one range per request (max_ranges 1): {b('scatter_one') / 1e3:.0f} kB in "
      f"{r('scatter_one'):.0f} requests, {t('scatter_one'):.3f} s; zsync {b('scatter_zsync') / 1e3:.0f} kB, "
      f"{t('scatter_zsync'):.3f} s")
print(f"  over the phone-like link: multi-range {t('phone_scatter'):.2f} s in {r('phone_scatter'):.0f} requests, "
      f"one range per request {t('phone_scatter_one'):.2f} s in {r('phone_scatter_one'):.0f} "
      f"({t('phone_scatter_one') / t('phone_scatter'):.2f}x longer)")
pt = t("phone_ours")
print(f"phone-like link (HTTPS, 50 ms, 20 Mbit/s), 8 bytes in 50 MB: ours {pt:.2f} s (< 1 s {ok(pt < 1.0)}), "
      f"whole file {t('phone_whole'):.1f} s ({t('phone_whole') / pt:.0f}x longer)")
costs = [dict(kv.split("=") for kv in line.split()) for line in open(f"{work}/cost")]
md5 = statistics.median(float(c["md5_s"]) for c in costs)
chunk = statistics.median(float(c["chunk_s"]) for c in costs)
both = statistics.median(float(c["both_s"]) for c in costs)
print(f"chunking the older copy (cut points and SHA-256 per chunk): {chunk:.3f} s against the MD5 pass over it "
      f"{md5:.3f} s = {chunk / md5:.2f}x (<= 1.2x {ok(chunk / md5 <= 1.2)}); both in one read {both:.3f} s "
      f"({both / md5:.2f}x)")
print(f"runs: {len(rows['file_ours'])}")
PY
