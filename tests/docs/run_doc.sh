#!/usr/bin/env bash
# Runs the commands of a docs page as a reader would: every ```sh block in
# order, in one shell, in an empty folder, with the installed tools on PATH.
# A ```sh background block is started in the background (a server), and the
# next block waits until its port answers; each runs in a process group of its
# own, which is ended as a whole when the page is done or fails. Port 8080 in the page becomes a free
# port, so runs beside other tests do not collide. Any failing command fails.
#   run_doc.sh <page.md> <install prefix> <work dir>
set -euo pipefail
page="$1"; prefix="$2"; work="$3"
rm -rf "$work"
mkdir -p "$work/run"

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/ports.sh"
port="$(free_port)"

script="$work/page.sh"
{
  echo 'set -euo pipefail'
  echo 'set -m  # background blocks in process groups of their own'
  echo "export PATH='$prefix/bin':\"\$PATH\""
  echo "export KT_EXAMPLE='$prefix/share/ktshell/examples/example'"
  echo "export KT_EXAMPLE_MODULE='$prefix/lib/ktshell/examples/example/CodeLib.dll.file'"
  echo "cd '$work/run'"
  echo "source '$here/ports.sh'"
  awk -v port="$port" -v work="$work" '
    /^```sh background[[:space:]]*$/ { inblock = 1; bg = 1; n++; print "{"; next }
    /^```sh[[:space:]]*$/ { inblock = 1; bg = 0; n++; print "echo \"---- block " n "\""; next }
    inblock && /^```/ {
      if (bg) { print "} >\"" work "/background-" n ".log\" 2>&1 &"; print "echo $! >>\"" work "/pids\""; print "wait_port " port; print "sleep 0.3" }
      inblock = 0; next }
    inblock { gsub(/8080/, port); print }
  ' "$page"
} >"$script"

cleanup() {
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill -- -"$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done <"$work/pids"
    # the servers end on SIGTERM within moments; make sure none outlives the test
    for _ in $(seq 1 50); do
      alive=0
      while read -r pid; do kill -0 -- -"$pid" 2>/dev/null && alive=1; done <"$work/pids"
      [ "$alive" = 0 ] && break
      sleep 0.1
    done
    while read -r pid; do kill -KILL -- -"$pid" 2>/dev/null || true; done <"$work/pids"
  fi
}
trap cleanup EXIT
if ! bash "$script"; then
  echo "==== $page failed; the script was:"; cat -n "$script"
  for log in "$work"/background-*.log; do [ -f "$log" ] && { echo "==== $log"; tail -30 "$log"; }; done
  exit 1
fi
echo "$page: every command ran"
