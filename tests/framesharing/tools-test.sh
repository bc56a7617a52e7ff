#!/usr/bin/env bash
# The three frame-sharing tools used together, as a user would from a shell: publish a pattern,
# find it with the lister (table and JSON), receive it by UUID and by name into PNG files that a
# standard decoder checks, and see it gone once the publisher is stopped.
set -euo pipefail
list=$1 publish=$2 receive=$3 checkpng=$4 python=$5 checker=$6

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
publisher=
cleanup() {
    [ -n "$publisher" ] && kill "$publisher" 2>/dev/null && wait "$publisher" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$list" --help | grep -q -- "--json" || fail "list --help"
"$publish" --help | grep -q -- "--rate" || fail "publish --help"
"$receive" --help | grep -q -- "--output" || fail "receive --help"
"$list" | grep -q "No frame servers" || fail "an empty directory lists no servers"

# Bad input: a usage error (2) with a message naming the problem.
set +e
"$publish" --name x --size 0x10 >/dev/null 2>"$work/err"; [ $? -eq 2 ] && grep -q -- "--size" "$work/err" || fail "bad --size"
"$receive" --output "$work/x.png" >/dev/null 2>"$work/err"; [ $? -eq 2 ] && grep -q -- "--uuid" "$work/err" || fail "receive without a server"
"$list" --bogus >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown list option"
"$receive" --name nobody --output "$work/x.png" --timeout 1 >/dev/null 2>"$work/err"; [ $? -eq 1 ] && grep -q "nobody" "$work/err" || fail "receive of a missing server"
set -e

"$publish" --name "Shell Pattern" --size 97x61 --rate 2 --application "Shell Test" >"$work/publish.out" &
publisher=$!

for _ in $(seq 100); do
    "$list" | grep -q "Shell Pattern" && break
    sleep 0.1
done
"$list" | grep -E "Shell Test +Shell Pattern" >/dev/null || fail "the table lists the server"

uuid=$("$list" --json | "$python" -c '
import json, sys
servers = json.load(sys.stdin)
assert len(servers) == 1, servers
server = servers[0]
assert server["ServerName"] == "Shell Pattern" and server["ApplicationName"] == "Shell Test", server
print(server["UUID"])')
grep -q "$uuid" "$work/publish.out" || fail "the publisher names its UUID"

"$receive" --uuid "$uuid" --output "$work/by-uuid.png" >/dev/null
"$receive" --name "Shell Pattern" --output "$work/by-name.png" --frames 2 >/dev/null
"$python" "$checkpng" "$checker" "$work/by-uuid.png" 97 61
"$python" "$checkpng" "$checker" "$work/by-name-1.png" 97 61
"$python" "$checkpng" "$checker" "$work/by-name-2.png" 97 61

kill -INT "$publisher"
wait "$publisher"
publisher=
grep -q "Stopped." "$work/publish.out" || fail "the publisher stops on Ctrl-C"
"$list" | grep -q "No frame servers" || fail "a stopped publisher is no longer listed"
echo "ok"
