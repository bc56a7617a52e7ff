#!/bin/bash
# The packages as a new user gets them: `apt-get install` of every package this build makes, then
# what a user tries first, from the installed files alone:
#  - `gst-inspect-1.0 kestrowsrc` finds the plugin where GStreamer looks by itself;
#  - a recording of a frame-sharing source through kestrowsrc, with a queue that keeps buffers
#    downstream, holds whole frames only, in order;
#  - the service, run the README's way for a machine without a user service manager, serves the
#    kit's example built against the installed -dev package, whose frames another process receives,
#    and still does once the service has exited on being idle and been started again.
# It changes nothing on this machine: it runs in a mount namespace of its own in which /usr, /etc
# and /var are overlays on a temporary folder, so the installed packages are gone when it ends.
# That needs root and overlayfs; without them it is skipped (exit status 77).
#   apt-install-test.sh <packages dir> <consumer source dir> <gst probe> <service name> <README>
# The recipe is the first shell block of the README's section on running the service by hand.
set -euo pipefail
packages=$(realpath "$1") consumer=$2 probe=$3 service_name=$4 readme=$5

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${KESTROW_IN_OVERLAY:-}" ]; then
    [ "$(id -u)" = 0 ] || skip "installing packages needs root"
    command -v unshare > /dev/null || skip "no unshare"
    # The rest runs in a private mount namespace; it is torn down with its last process.
    exec unshare --mount --propagation private env KESTROW_IN_OVERLAY=1 "$0" "$@"
fi
# The variable alone does not say where this runs: one inherited from elsewhere would have the
# overlays mounted over this machine's own /usr, /etc and /var. unshare execs this script in place,
# so its parent is still in the mount namespace it was started from.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink "/proc/$PPID/ns/mnt")" ] \
    || { echo "FAIL: KESTROW_IN_OVERLAY is set, but this is not a mount namespace of its own" >&2; exit 1; }

work=$(mktemp -d)
layers=
pids=() groups=()
cleanup() {
    for group in "${groups[@]}"; do kill -- "-$group" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    # The overlays go with the namespace; their layers go now.
    umount -l /usr /etc /var 2>/dev/null || true
    rm -rf "$work" ${layers:+"$layers"}
}
trap cleanup EXIT

# The overlays' upper layers lie on the file system of /usr, /etc and /var themselves: an overlay
# whose layers are all on one file system gives its files the device number that the process's
# memory map shows, as a system whose root is such an overlay (a container's) does. The service
# compares the two for every library a client has loaded.
device=$(stat -c %d /usr)
[ "$(stat -c %d /etc)" = "$device" ] && [ "$(stat -c %d /var)" = "$device" ] \
    || skip "/usr, /etc and /var are not on one file system"
layers=
for candidate in "${TMPDIR:-/tmp}" /tmp /; do
    if [ -d "$candidate" ] && [ -w "$candidate" ] && [ "$(stat -c %d "$candidate")" = "$device" ]; then
        layers=$(mktemp -d "${candidate%/}/kestrow-apt-layers.XXXXXX")
        break
    fi
done
[ -n "$layers" ] || skip "no folder outside /usr, /etc and /var on their file system for the overlays"
for dir in usr etc var; do
    mkdir -p "$layers/$dir/upper" "$layers/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layers/$dir/upper,workdir=$layers/$dir/work" "/$dir" \
        || skip "no overlayfs for /$dir"
done

debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || fail "no packages in $packages"
# What the packages need is on the machine already (scripts/install-deps.sh installs it).
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" \
    > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install of ${debs[*]##*/}"; }
for program in Kestrow kestrow-fs-publish kestrow-fs-receive kestrow-codesign; do
    [ "$(command -v $program)" = "/usr/bin/$program" ] || fail "$program is not installed in /usr/bin"
done

# GStreamer finds the plugin by itself: no GST_PLUGIN_PATH, a registry of its own.
unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 GST_PLUGIN_SYSTEM_PATH GST_PLUGIN_SYSTEM_PATH_1_0
export GST_REGISTRY_1_0=$work/gst-registry.bin
gst-inspect-1.0 kestrowsrc > "$work/inspect.log" 2>&1 || { cat "$work/inspect.log"; fail "gst-inspect-1.0 kestrowsrc"; }
grep -q "kestrowsrc" "$work/inspect.log" || fail "gst-inspect-1.0 does not describe kestrowsrc"

# A private session, as a user's login makes one.
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -m 700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME"

# A recording through kestrowsrc: 8 buffers kept downstream while the source goes on, every one of
# them exactly one frame of the test pattern, in the order drawn.
kestrow-fs-publish --name Installed --size 320x240 --rate 120 > "$work/publish.log" 2>&1 &
publisher=$!
pids+=($publisher)
coproc PROBE { "$probe" --keep 8 "kestrowsrc server-name=Installed ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! appsink name=sink sync=false" 2> "$work/probe.err"; }
pids+=($PROBE_PID)
frames=0 previous=-1
while [ $frames -lt 60 ]; do
    line=
    read -r -t 60 line <&"${PROBE[0]}" || true
    read -r kind width height offset _ _ _ pattern <<< "$line" || true
    [ "${kind:-}" = frame ] || { cat "$work/probe.err" "$work/publish.log"; fail "the recording ended early: $line"; }
    [ "$width"x"$height" = 320x240 ] || fail "a recorded frame is ${width}x$height"
    [ "$pattern" != -1 ] || fail "recorded frame $offset is not one whole frame"
    [ "$offset" -gt "$previous" ] || fail "recorded frame $offset came after $previous"
    previous=$offset frames=$((frames + 1))
done
echo stop >&"${PROBE[1]}"
kill "$publisher"

# The service, run by hand as the README says, serving the kit's example.
codesign=/usr/bin/kestrow-codesign
cmake -S "$consumer" -B "$work/consumer" -G Ninja > "$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure the example against the installed kit"; }
cmake --build "$work/consumer" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build the example"; }
"$codesign" trust --user "$work/consumer/kestrow-dev-identity/KESTROWDEV/ca.pem" > /dev/null \
    || fail "kestrow-codesign trust --user"

recipe=$work/recipe.sh
awk '/^## Run the service without a user service manager/ { section = 1; next }
     section && /^## / { exit }
     section && /^```sh$/ { block = 1; next }
     block && /^```$/ { exit }
     block { print }' "$readme" > "$recipe"
grep -q KestrowService "$recipe" || fail "no recipe for running the service by hand in $readme"
# In a session and process group of its own (setsid execs in place: its pid names both), so that
# the loop and the service it started end together and the service is told from any other.
setsid bash "$recipe" > "$work/service.log" 2>&1 &
recipe_session=$!
groups+=($recipe_session)
# The recipe listens where the kit and the shipped socket unit (%t) look.
socket=$XDG_RUNTIME_DIR/$service_name/socket
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { cat "$work/service.log"; fail "the recipe does not listen on $socket"; }
receive_from_example() {
    "$work/consumer/kit-example" 600 > "$work/example.log" 2>&1 &
    local example=$!
    pids+=($example)
    kestrow-fs-receive --name Example --output "$work/example.png" --timeout 60 > "$work/receive.log" 2>&1 \
        || { cat "$work/receive.log" "$work/example.log" "$work/service.log"; fail "no frame of the example was received ($1)"; }
    grep -q "(640x360)" "$work/receive.log" || { cat "$work/receive.log"; fail "the received frame is not the example's ($1)"; }
    kill "$example"
    wait "$example" 2>/dev/null || true
}
receive_from_example "first start"
# Idle, the service exits by itself; the recipe starts it again on the next connection.
# Only the recipe's: the machine may run an installed service of its own (the same program, at the
# same path) for another user or test, which neither exits with this one nor is this test's to wait for.
service_pid() { pgrep -s "$recipe_session" -f -x '/usr/lib/kestrow/Kestrow.app/Contents/Helpers/KestrowService' || true; }
for _ in $(seq 300); do [ -z "$(service_pid)" ] && break; sleep 0.1; done
[ -z "$(service_pid)" ] || fail "the service did not exit on being idle"
receive_from_example "after the service exited on being idle"
echo "installed with apt-get: kestrowsrc inspected, $frames whole frames recorded, the service run by hand served the example twice"
