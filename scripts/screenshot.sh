#!/usr/bin/env bash
# Takes the screenshot of the status window for the README: builds the app, starts it on a virtual
# X server (Xvfb) in a throwaway home, so that the launch agent it registers lands there and not in
# the user's own configuration, and saves the window as docs/kestrow-window.png.
#   scripts/screenshot.sh [build dir]     (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

scripts/install-deps.sh
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target Kestrow

home=$(mktemp -d)
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -p "$home/runtime" && chmod 700 "$home/runtime"
export DISPLAY=$display QT_QPA_PLATFORM=xcb HOME=$home XDG_CONFIG_HOME=$home/config \
  XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/runtime
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || sleep 1

"$build/Kestrow.app/Contents/MacOS/Kestrow" &
app=$!
for _ in $(seq 50); do
  xwd -name Kestrow -silent >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 1.5   # one refresh of the rows
mkdir -p docs
xwd -name Kestrow -silent | xwdtopnm 2>/dev/null | pnmtopng > docs/kestrow-window.png
echo "wrote docs/kestrow-window.png"
