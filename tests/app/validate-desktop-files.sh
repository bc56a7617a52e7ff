#!/usr/bin/env bash
# Installs the app's files from a build tree into a fresh prefix whose path holds a space, a '%' and
# a '$', and runs the desktop ecosystem's own validators on what a desktop and a software centre
# read: desktop-file-validate on the desktop entry, appstreamcli on the AppStream metainfo and on the
# installed tree (which also checks that the metainfo's launchable is the desktop entry there).
# Any error, warning or hint fails.
#   validate-desktop-files.sh <build dir> [<bundle identifier>]
set -euo pipefail
build=$1
id=${2:-org.kestrow.Kestrow}
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/pre fix%\$x"
cmake --install "$build" --component Kestrow --prefix "$prefix" >/dev/null

desktop="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$desktop" ] || fail "no desktop entry at $desktop"
[ -f "$metainfo" ] || fail "no AppStream metainfo at $metainfo"

report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
echo "desktop-file-validate: $desktop passes"
# --no-net: the check must not depend on the network. Errors and warnings fail; infos and pedantic
# remarks do not.
report=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) || fail "appstreamcli validate: $report"
echo "$report"
report=$(appstreamcli validate-tree --no-net --explain "$prefix" 2>&1) || fail "appstreamcli validate-tree: $report"
echo "$report"
echo "1 passed, 0 failed"
