# Shared set-up for the benches that serve files with a real nginx on loopback
# (content_update.sh, delta_transfer.sh). Source it; it defines functions only.
#
#   bench_ca <dir>                 a private CA (ca.pem) and a certificate for
#                                  127.0.0.1 signed by it (server.pem, server.key)
#   bench_free_port                a free loopback TCP port
#   bench_nginx <work> <root> <workers> [http directive ...]
#                                  nginx serving <root> over plain HTTP and over
#                                  HTTPS with HTTP/2 (the certificate from
#                                  bench_ca <work>; a send buffer of a real
#                                  sender's size, as it sits behind the link
#                                  proxy); sets nginx_http_port and
#                                  nginx_https_port, appends its pid to pids
#   bench_link_proxy <work> <port> a phone-like link (link_proxy.py: 50 ms round
#                                  trip, 20 Mbit/s) in front of <port>; its pid
#                                  goes to pids, its port is in <work>/proxy_port
#   bench_wait <work> <url>        until nginx answers <url> and the proxy is up;
#                                  sets proxy_port
#
# The caller owns `pids` (an array) and kills them on exit.

bench_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

bench_ca() {
  (
    cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=kt-bench-ca \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout server.key -out server.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
      -out server.pem 2>/dev/null
  )
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

bench_nginx() {
  local work=$1 root=$2 workers=$3
  shift 3
  nginx_http_port=$(bench_free_port)
  nginx_https_port=$(bench_free_port)
  mkdir -p "$work/nginx"
  {
    [[ $(id -u) == 0 ]] && echo "user root;"
    cat <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
EOF
    local d
    for d in "$@"; do echo "  $d"; done
    cat <<EOF
  server { listen 127.0.0.1:$nginx_http_port; root $root; }
  server {
    listen 127.0.0.1:$nginx_https_port ssl http2 sndbuf=128k;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $root;
  }
}
EOF
  } >"$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids+=($!)
}

bench_link_proxy() {
  python3 "$bench_lib_dir/link_proxy.py" "$1/proxy_port" "$2" --rtt-ms 50 --mbit 20 &
  pids+=($!)
}

bench_wait() {
  local work=$1 url=$2
  for _ in $(seq 100); do
    [[ -s "$work/proxy_port" ]] && curl -s -o /dev/null "$url" && break
    sleep 0.05
  done
  proxy_port=$(head -1 "$work/proxy_port")
}
