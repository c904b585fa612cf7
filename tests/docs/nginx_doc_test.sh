#!/usr/bin/env bash
# The nginx configuration of docs/store-and-cdn.md, as written, in front of a
# published store: the player downloads its content through it (the settings
# name nginx as the content domain) and reaches the lobby.
#   nginx_doc_test.sh <page.md> <install prefix>
set -euo pipefail
page="$1"; prefix="$2"
export PATH="$prefix/bin:$PATH"
# nginx workers run as another user when started as root: a world-readable folder.
work="$(mktemp -d /tmp/kt-nginx-doc-XXXXXX)"
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/ports.sh"
store_port="$(free_port)"
api_port="$(free_port)"

# The page's server block, with its port and store folder put where this test has them.
awk '/^```nginx[[:space:]]*$/ { on = 1; next } on && /^```/ { exit } on { print }' "$page" |
  sed -e "s|127.0.0.1:8081|127.0.0.1:$store_port|" -e "s|/srv/ktshell/store/|$work/store/|" >"$work/server.conf"
grep -q "listen 127.0.0.1:$store_port;" "$work/server.conf"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
    access_log $work/access.log;
    client_body_temp_path $work/tmp-body;
    proxy_temp_path $work/tmp-proxy;
    fastcgi_temp_path $work/tmp-fastcgi;
    uwsgi_temp_path $work/tmp-uwsgi;
    scgi_temp_path $work/tmp-scgi;
    include $work/server.conf;
}
CONF
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx" -t -p "$work" -c "$work/nginx.conf" 2>"$work/nginx-t.log" || { cat "$work/nginx-t.log"; exit 1; }

kt publish --content "$prefix/share/ktshell/examples/example" \
  --module "$prefix/lib/ktshell/examples/example/CodeLib.dll.file" --version 1.0 --out "$work/store" >/dev/null
chmod -R a+rX "$work/store"
"$nginx" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
kt serve --store "$work/store" --key Lk09Jh87Gf65Ds43Ap21 --port "$api_port" --quiet --settings-out "$work/settings" >"$work/serve.log" 2>&1 &
pids+=($!)
wait_port "$store_port"
wait_port "$api_port"
sleep 0.3

# The manifest is revalidated, the rest cached.
headers="$(curl -sI "http://127.0.0.1:$store_port/store/v1.0/Android/coredatas/system.json")"
echo "$headers" | grep -q '^HTTP/1.1 200' || { echo "$headers"; exit 1; }
echo "$headers" | grep -qi '^Cache-Control: no-cache' || { echo "$headers"; exit 1; }
curl -sI "http://127.0.0.1:$store_port/store/v1.0/Android/scenes/scene_lobby" | grep -qi 'max-age=86400'
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$store_port/store/v1.0/Android/none")" = 404 ]

# The build names nginx as its content domain (settings.md, useCustomSourceAssetBundleURL).
sed -i -e 's|"useCustomSourceAssetBundleURL": false|"useCustomSourceAssetBundleURL": true|' \
  -e "s|\"customSourceAssetBundleURL\": \"\"|\"customSourceAssetBundleURL\": \"http://127.0.0.1:$store_port/store\"|" \
  "$work/settings/KTNetworkManager.asset"
grep -q "\"customSourceAssetBundleURL\": \"http://127.0.0.1:$store_port/store\"" "$work/settings/KTNetworkManager.asset"
ktshell --settings "$work/settings" --data "$work/data" --until-scene scene_lobby --linger 0.5 --run-for 60 >"$work/player.log" 2>&1 ||
  { cat "$work/player.log"; exit 1; }
grep -q 'GET /store/v1.0/Android/coredatas/CodeLib.dll.file HTTP/1.1" 200' "$work/access.log" || { cat "$work/access.log"; exit 1; }
grep -q 'GET /store/v1.0/Android/scenes/scene_lobby HTTP/1.1" 200' "$work/access.log" || { cat "$work/access.log"; exit 1; }
echo "the player reached the lobby through the documented nginx configuration"
