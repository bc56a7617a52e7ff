#!/usr/bin/env bash
# The demo: KestrowService started on demand, two client applications in a bubblewrap sandbox
# that reaches only the service's socket, and the frame-sharing tools outside it.
#
#   scripts/demo.sh                  installs what is missing, builds build/demo (Release) and runs
#                                    the demo (some 15 s)
#   scripts/demo.sh [options]
#     --seconds N                    how long the sandboxed clients publish and watch once frames
#                                    flow (default 8)
#     --device KIND                  the clients' device: auto (Vulkan when present, else the CPU),
#                                    vulkan or cpu (default auto)
#     --output DIR                   where the PNG files go (default <build dir>/demo-frames)
#     --build-dir DIR                the build tree to use (default build/demo)
#     --no-build                     use the build tree as it is: no package check, no build
#
# Inside the sandbox: kestrow-demo-publisher publishes "Demo Pattern" through the service, and
# kestrow-demo-viewer lists the sources and receives "Outside Pattern" (published outside the
# sandbox by kestrow-fs-publish) and "Demo Pattern" as textures. Outside: kestrow-fs-receive
# saves frames of "Demo Pattern" as PNG files, kestrow-fs-list lists the frame servers.
#
# Everything runs in a session directory of its own (a private XDG_RUNTIME_DIR, XDG_CONFIG_HOME
# with the build's development CA as trust anchor, XDG_DATA_HOME and HOME), removed at the end;
# nothing of the user's own session is touched. Exit status: 0 when every step worked, 77 when
# this machine cannot make a bubblewrap sandbox, 2 for a usage error, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=8
device=auto
output=
build_dir=build/demo
build=yes
usage() { sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]{0,3}$ ]] || usage; seconds=$2; shift 2 ;;
    --device) [ $# -ge 2 ] && [[ "$2" =~ ^(auto|vulkan|cpu)$ ]] || usage; device=$2; shift 2 ;;
    --output) [ $# -ge 2 ] || usage; output=$2; shift 2 ;;
    --build-dir) [ $# -ge 2 ] || usage; build_dir=$2; shift 2 ;;
    --no-build) build=no; shift ;;
    *) usage ;;
  esac
done
output=${output:-$build_dir/demo-frames}

say() { printf '%-10s| %s\n' demo "$*"; }
fail() { say "FAILED: $*"; exit 1; }

if [ "$build" = yes ]; then
  scripts/install-deps.sh
  say "building the demo in $build_dir (Release)"
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROW_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target KestrowService kestrow-demo-publisher kestrow-demo-viewer \
    kestrow-fs-publish kestrow-fs-receive kestrow-fs-list
fi

build_dir=$(realpath "$build_dir")
bundle=$build_dir/Kestrow.app
service=$bundle/Contents/Helpers/KestrowService
publisher=$build_dir/tools/kestrow-demo/kestrow-demo-publisher
viewer=$build_dir/tools/kestrow-demo/kestrow-demo-viewer
fs_publish=$build_dir/tools/kestrow-fs-publish/kestrow-fs-publish
fs_receive=$build_dir/tools/kestrow-fs-receive/kestrow-fs-receive
fs_list=$build_dir/tools/kestrow-fs-list/kestrow-fs-list
for program in "$service" "$publisher" "$viewer" "$fs_publish" "$fs_receive" "$fs_list"; do
  [ -x "$program" ] || fail "$program is not built"
done

# The configuration the service reads, and the development CA that signed the build's programs.
plist_value() {
  sed -n "/<key>$1<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}" "$bundle/Contents/Resources/BridgeConfiguration.plist"
}
app_group=$(plist_value AppGroup)
team=$(plist_value TeamID)
service_name=$app_group.kestrow-v1
ca=$build_dir/dev-identity/$team/ca.pem
[ -n "$app_group" ] && [ -f "$ca" ] || fail "no configuration or development CA in $build_dir"

if ! command -v bwrap >/dev/null; then
  say "bubblewrap (bwrap) is not installed: scripts/install-deps.sh installs it"
  exit 77
fi

session=$(mktemp -d /tmp/kestrow-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR=$session/run XDG_CONFIG_HOME=$session/config XDG_DATA_HOME=$session/data HOME=$session/home
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR/$service_name"
mkdir -p "$XDG_CONFIG_HOME/kestrow/anchors" "$XDG_DATA_HOME" "$HOME"
cp "$ca" "$XDG_CONFIG_HOME/kestrow/anchors/dev.pem"
socket=$XDG_RUNTIME_DIR/$service_name/socket
mkdir -p "$output"
output=$(realpath "$output")
rm -f "$output"/demo-pattern*.png "$output"/viewer-*.png

# The sandbox of the client applications: the system read-only, a tmpfs everywhere else, the trust
# anchors read-only and, of the runtime directory, only the service's socket folder (a folder, not
# the socket file, so that a re-created socket stays reachable). The frame-sharing directory next
# to it is not there. No capabilities; each program is mounted read-only as /app/bin/<name>.
#
# Namespaces: mounts, IPC, network, UTS and cgroups are the sandbox's own. The client checks the
# service's code signature through the peer's pid and /proc/<pid>/exe, so two are shared:
# - the process IDs, with the host's /proc: in a pid namespace of its own the service's pid would
#   be invisible (the kernel reports 0) and every connection would be refused;
# - the user namespace, with the service: the kernel lets a process open /proc/<pid>/exe only of
#   processes in its own user namespace (holding no capability it lacks) or below it, so a client
#   in a user namespace of its own could never check a service outside it. The service therefore
#   runs in a user namespace of the demo's session (same user, no capabilities), which the
#   sandboxes join instead of making their own; it still sees the whole system like any process
#   outside the sandbox.
sandbox_base=(bwrap --cap-drop ALL --unshare-ipc --unshare-net --unshare-uts --unshare-cgroup-try
  --die-with-parent --new-session
  --ro-bind /usr /usr --ro-bind /etc /etc --ro-bind /proc /proc --dev /dev --tmpfs /tmp)
for folder in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$folder" ]; then
    sandbox_base+=(--symlink "$(readlink "/$folder")" "/$folder")
  elif [ -d "/$folder" ]; then
    sandbox_base+=(--ro-bind "/$folder" "/$folder")
  fi
done
sandbox_base+=(--perms 0700 --tmpfs "$XDG_RUNTIME_DIR"
  --ro-bind "$XDG_RUNTIME_DIR/$service_name" "$XDG_RUNTIME_DIR/$service_name"
  --ro-bind "$XDG_CONFIG_HOME/kestrow/anchors" "$XDG_CONFIG_HOME/kestrow/anchors"
  --perms 0700 --tmpfs "$HOME"
  --clearenv --setenv PATH /usr/bin --setenv HOME "$HOME"
  --setenv XDG_RUNTIME_DIR "$XDG_RUNTIME_DIR" --setenv XDG_CONFIG_HOME "$XDG_CONFIG_HOME")
cannot_sandbox() {
  say "this machine cannot make a bubblewrap sandbox: $1"
  say "the demo needs unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1,"
  say "and on Ubuntu kernel.apparmor_restrict_unprivileged_userns=0)"
  exit 77
}
# The session's user namespace: the user mapped to itself. A process that runs there as root
# would hold every capability in it, so its bounding set is emptied first.
userns=(unshare --user --map-current-user)
[ "$(id -u)" -eq 0 ] && userns+=(setpriv --bounding-set=-all --inh-caps=-all)
problem=$("${userns[@]}" /usr/bin/true 2>&1) || cannot_sandbox "$problem"

# Runs a program in the background, its output prefixed with a label (and kept in the session);
# its pid goes to $launched.
launch() {
  local label=$1
  shift
  "$@" > >(tee "$session/$label.log" | sed -u "s/^/$(printf '%-10s' "$label")| /") 2>&1 &
  launched=$!
  pids+=("$launched")
}
# Runs a program in the sandbox, mounted as /app/bin/<name>.
sandboxed() {
  local program=$1
  shift
  local name
  name=$(basename "$program")
  "${sandbox[@]}" --ro-bind "$program" "/app/bin/$name" "$@"
}
# Waits for a launched program: finish PID VARIABLE sets VARIABLE to its exit status.
finish() {
  local -n status=$2
  status=0
  wait "$1" || status=$?
}

say "session in $session: a private runtime directory and configuration, removed at the end"
if command -v systemd-socket-activate >/dev/null; then
  say "the service is socket-activated on $socket: it starts when the first client connects"
  launch service "${userns[@]}" systemd-socket-activate --listen "$socket" \
    --setenv=XDG_RUNTIME_DIR --setenv=XDG_CONFIG_HOME --setenv=XDG_DATA_HOME --setenv=HOME "$service"
else
  say "systemd-socket-activate is missing: starting the service directly"
  launch service "${userns[@]}" "$service"
fi
service_pid=$launched
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || fail "the service's socket did not appear"
# Held by the script, so that the namespace outlives the service's idle exit.
exec {userns_fd}<"/proc/$service_pid/ns/user"
sandbox=("${sandbox_base[@]}" --userns "$userns_fd")
problem=$("${sandbox[@]}" -- /usr/bin/true 2>&1) || cannot_sandbox "$problem"

launch outside "$fs_publish" --name "Outside Pattern" --size 320x180 --rate 30 --application "Outside App"
outside_pid=$launched
launch publisher sandboxed "$publisher" -- /app/bin/kestrow-demo-publisher --seconds "$seconds" --device "$device"
publisher_pid=$launched
launch viewer sandboxed "$viewer" --bind "$output" "$output" -- /app/bin/kestrow-demo-viewer \
  --source "Outside Pattern" --source "Demo Pattern" --seconds "$seconds" --device "$device" --save "$output"
viewer_pid=$launched
launch receiver "$fs_receive" --name "Demo Pattern" --output "$output/demo-pattern.png" --frames 3 --timeout 15
finish "$launched" receiver_status
if [ "$receiver_status" -eq 0 ]; then
  say "the frame-sharing directory outside the sandbox now lists:"
  "$fs_list" | sed -u "s/^/$(printf '%-10s' list)| /"
fi

finish "$publisher_pid" publisher_status
finish "$viewer_pid" viewer_status
kill -INT "$outside_pid" 2>/dev/null || true
finish "$outside_pid" outside_status

say "waiting for the service to exit by itself, 5 s after its last client"
service_status=timeout
for _ in $(seq 100); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    finish "$service_pid" service_status
    break
  fi
  sleep 0.1
done
sleep 0.2 # the labelled output of the last lines

echo
say "summary"
summary() { sed -n 's/^summary: //p' "$session/$1.log" | sed "s/^/$(printf '%-10s' demo)|     $1: /"; }
summary publisher
summary viewer
say "    PNG files in $output"
ok=yes
check() {
  if [ "$2" = 0 ]; then say "    ok      $1"; else say "    FAILED  $1 (status $2)"; ok=no; fi
}
check "sandboxed publisher published frames" "$publisher_status"
check "sandboxed viewer received both sources whole" "$viewer_status"
check "kestrow-fs-receive saved frames of the sandboxed publisher" "$receiver_status"
check "kestrow-fs-publish ran outside the sandbox" "$outside_status"
check "the service exited by itself after its last client" "$service_status"
for client in publisher viewer; do
  grep -q "frame-sharing directory (.*) is not visible here" "$session/$client.log" \
    && check "the $client could not see the frame-sharing directory" 0 \
    || check "the $client could not see the frame-sharing directory" 1
done
for png in demo-pattern-{1,2,3}.png viewer-outside-pattern.png viewer-demo-pattern.png; do
  [ -s "$output/$png" ] && check "wrote $png" 0 || check "wrote $png" 1
done
[ "$ok" = yes ] || exit 1
say "every step worked"
