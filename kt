#!/usr/bin/env bash
# Developer entry point: ./kt test builds everything and runs the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

jobs="${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}"

usage() {
  cat <<USAGE
usage: ./kt <command>

  test     install missing Debian packages, build the debug preset (ASan+UBSan)
           and run every test with CTest
  deps     only install missing Debian packages
  demo     build the player, the tool and the example modules (release preset),
           publish the example content, serve it locally and run the player
           twice on a fresh data folder, then play three rounds of the
           casino-war example (options after 'demo' go to 'kt demo')
  package  build the Debian package (package preset, CPack) into build/package;
           install it with: sudo apt install ./build/package/ktshell_*.deb

Any other command goes to the tool kt of this checkout (built first, release
preset): ./kt new mygame, ./kt publish ..., ./kt serve ..., ./kt --help.

Examples:
  ./kt test
  ./kt demo --keep
  ./kt package && sudo apt install ./build/package/ktshell_1.1.0_amd64.deb
USAGE
}

missing_packages() {
  local pkg
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      # nodejs from another repository may ship npm itself; accept what is on PATH
      if [ "$pkg" = nodejs ] && command -v node >/dev/null && command -v npm >/dev/null; then continue; fi
      echo "$pkg"
    fi
  done < "$root/packages.txt"
  if ! command -v npm >/dev/null && ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
    echo npm
  fi
}

ensure_deps() {
  local missing
  missing="$(missing_packages | sort -u | tr '\n' ' ')"
  missing="${missing% }"
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "kt: installing $missing"
    export DEBIAN_FRONTEND=noninteractive
    # a fresh machine has no package lists yet
    if [ ! -f /var/lib/apt/periodic/kt-updated ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v lock)" ]; then
      apt-get update
      mkdir -p /var/lib/apt/periodic && touch /var/lib/apt/periodic/kt-updated
    fi
    # shellcheck disable=SC2086
    apt-get install -y --no-install-recommends $missing
  else
    echo "kt: missing Debian packages; install them with:"
    echo "  sudo apt-get install -y $missing"
    exit 1
  fi
}

# npm peers of the network tests: every tests/**/package-lock.json gets `npm ci`
# when its node_modules is missing or older than the lock file.
ensure_npm() {
  local lock dir
  while IFS= read -r lock; do
    dir="$(dirname "$lock")"
    if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
      echo "kt: npm ci in ${dir#"$root"/}"
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      touch "$dir/node_modules"
    fi
  done < <(find "$root/tests" -name package-lock.json -not -path '*/node_modules/*' | sort)
}

cmd="${1:-}"
case "$cmd" in
  deps)
    ensure_deps
    ensure_npm
    ;;
  test)
    ensure_deps
    ensure_npm
    cmake --preset debug
    cmake --build --preset debug -j "$jobs"
    ctest --preset debug -j "$jobs"
    ;;
  demo)
    shift
    ensure_deps
    cmake --preset release >/dev/null
    echo "kt: building ktshell, kt and the example game modules (release preset)"
    # compile lines show progress; the up-to-date targets are only noise
    cmake --build --preset release --target ktshell_player kt example_game_module war_game_module -j "$jobs" \
      | { grep --line-buffered -v '^\[ *[0-9]*%\] Built target' || true; }
    exec "$root/build/release/tools/kt" demo "$@"
    ;;
  package)
    ensure_deps
    cmake --preset package >/dev/null
    cmake --build --preset package -j "$jobs" | { grep --line-buffered -v '^\[ *[0-9]*%\] Built target' || true; }
    rm -f "$root"/build/package/ktshell*.deb "$root"/build/package/ktshell*.ddeb
    (cd "$root/build/package" && cpack -G DEB -B "$root/build/package" >/dev/null)
    ls "$root"/build/package/ktshell_*.deb "$root"/build/package/ktshell-dbgsym_*.ddeb
    # Debian's own checks: any error fails the package.
    if command -v lintian >/dev/null; then
      echo "kt: lintian"
      lintian --fail-on error --tag-display-limit 0 "$root"/build/package/ktshell_*.deb
    else
      echo "kt: lintian is not installed (apt-get install lintian); the package is not checked" >&2
    fi
    ;;
  -h|--help|help|'')
    usage
    ;;
  *)
    # Everything else is the tool's own command (new, publish, serve, keygen,
    # components, --version ...): built from this checkout (release preset) and run.
    cmake --preset release >/dev/null
    cmake --build --preset release --target kt -j "$jobs" \
      | { grep --line-buffered -v '^\[ *[0-9]*%\] Built target' || true; } >&2
    exec "$root/build/release/tools/kt" "$@"
    ;;
esac
