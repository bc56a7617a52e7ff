#!/usr/bin/env bash
# Installs the bundle from a build tree into a fresh prefix whose path holds a space, a '%' and a '$',
# and checks what a desktop expects to find there.
#   check-install.sh <build dir>
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/pre fix%\$x"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
bundle="$prefix/lib/kestrow/Kestrow.app/Contents"
[ -x "$bundle/MacOS/Kestrow" ] || fail "no program in the installed bundle"
for f in Info.plist Resources/BridgeConfiguration.plist Library/LaunchAgents/KestrowAgent.plist; do
  [ -f "$bundle/$f" ] || fail "no $f"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/org.kestrow.Kestrow.svg" ] || fail "no icon"
desktop="$prefix/share/applications/org.kestrow.Kestrow.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
grep -qx 'Icon=org.kestrow.Kestrow' "$desktop" || fail "icon name"
# The Exec line names the installed program exactly, quoted and escaped.
expected="Exec=\"$root/pre fix%%\\\\\$x/lib/kestrow/Kestrow.app/Contents/MacOS/Kestrow\""
grep -qxF "$expected" "$desktop" || fail "Exec line: $(grep '^Exec=' "$desktop") (expected $expected)"
# The launch agent's user units, as the app would write them for the installed bundle (so that it
# takes them for its own): ExecStart names the installed service, '%' doubled, and the units pass
# systemd's verification.
units="$prefix/lib/systemd/user"
for unit in org.kestrow.KestrowService.socket org.kestrow.KestrowService.service; do
  [ -f "$units/$unit" ] || fail "no $unit in lib/systemd/user"
done
expected="ExecStart=\"$root/pre fix%%\$x/lib/kestrow/Kestrow.app/Contents/Helpers/KestrowService\""
grep -qxF "$expected" "$units/org.kestrow.KestrowService.service" \
  || fail "ExecStart line: $(grep '^ExecStart=' "$units/org.kestrow.KestrowService.service") (expected $expected)"
grep -qx 'ListenStream=%t/.*/socket' "$units/org.kestrow.KestrowService.socket" || fail "ListenStream is not under %t"
env -u SYSTEMD_UNIT_PATH systemd-analyze verify --man=no "$units/org.kestrow.KestrowService.socket" \
  "$units/org.kestrow.KestrowService.service" || fail "the units do not pass systemd-analyze verify"
echo "1 passed, 0 failed"
