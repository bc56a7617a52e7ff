#!/usr/bin/env bash
# The install step writes kestrow-pipewire.service for the installed program; a prefix with a
# space, '%' and '$' in it must still name the program exactly, and systemd must accept the unit.
# As shipped, the unit shares nothing: its command line is a usage error that is not restarted.
set -euo pipefail
program=$1 sources=$2 cmake=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/odd prefix %h \$HOME"
mkdir -p "$prefix/bin"
cp "$program" "$prefix/bin/kestrow-pipewire"
"$cmake" -DCMAKE_INSTALL_PREFIX="$prefix" -DKESTROW_PIPEWIRE_UNIT_TEMPLATE="$sources/kestrow-pipewire.service.in" \
    -P "$sources/InstallUserUnit.cmake" >/dev/null
unit="$prefix/lib/systemd/user/kestrow-pipewire.service"
grep -q '^Environment=XDG_RUNTIME_DIR=%t$' "$unit" || { echo "FAIL: the runtime directory is not %t" >&2; exit 1; }
# systemd checks that the program it would run exists: the unescaped ExecStart must be the copy.
shown=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "FAIL: $shown" >&2; exit 1; }
[ -z "$shown" ] || { echo "FAIL: systemd-analyze complains: $shown" >&2; exit 1; }
exec_line=$(grep '^ExecStart=' "$unit")
case "$exec_line" in
    *'%%h $HOME/bin/kestrow-pipewire" $KESTROW_PIPEWIRE_OPTIONS') ;;
    *) echo "FAIL: ExecStart does not escape the prefix: $exec_line" >&2; exit 1 ;;
esac
grep -q '^Environment=KESTROW_PIPEWIRE_OPTIONS=$' "$unit" || { echo "FAIL: the unit comes with options" >&2; exit 1; }
# The program as the unit runs it, with no options; the deadline only ends a gateway that runs.
status=0
timeout 20 "$prefix/bin/kestrow-pipewire" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || { echo "FAIL: the unit's command line ends with $status, not with a usage error" >&2; exit 1; }
grep -Eq "^RestartPreventExitStatus=(.* )?$status( |$)" "$unit" || { echo "FAIL: a usage error restarts the unit" >&2; exit 1; }
echo ok
