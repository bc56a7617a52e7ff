#!/usr/bin/env bash
# Runs the demo for a few seconds against a built tree, without installing or building anything,
# and checks that it reports success and wrote every PNG file it names: three frames of the
# sandboxed publisher received outside the sandbox, and one frame of each source that the
# sandboxed viewer received. The demo itself checks the frames' content against the test
# patterns. Exit status 77 (skip) when the demo cannot make a sandbox here.
set -euo pipefail
demo=$1 build_dir=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
"$demo" --no-build --build-dir "$build_dir" --seconds 3 --output "$work/frames" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 0 ] || { echo "FAIL: the demo ended with status $status"; exit 1; }
grep -q "every step worked" "$work/out" || { echo "FAIL: the demo did not report success"; exit 1; }

for png in demo-pattern-1 demo-pattern-2 demo-pattern-3 viewer-outside-pattern viewer-demo-pattern; do
  file=$work/frames/$png.png
  [ "$(head -c 8 "$file" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
    || { echo "FAIL: $file is missing or not a PNG file"; exit 1; }
done
