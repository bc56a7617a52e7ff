#!/usr/bin/env bash
# The demo: KestrowService started on demand, two client applications in a bubblewrap sandbox
# shaped as Flatpak shapes one (its own user, pid and IPC namespaces) that reaches only the
# service's socket, and the frame-sharing tools outside it. Started as root, it runs everything as
# an unused unprivileged uid.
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
usage() { sed -n '7,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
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
chmod 755 "$session"
pids=()
labels=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Who runs the demo: the user who started it; when that is root, a uid of its own that no account
# and no process on this machine uses, with no capabilities and no supplementary groups, so that
# neither the service nor the sandboxes run with privileges. Its programs are then copied into the
# session, where that uid can reach them wherever the build tree lives.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  for demo_uid in $(seq 61000 61999); do
    getent passwd "$demo_uid" >/dev/null || getent group "$demo_uid" >/dev/null && continue
    pgrep -U "$demo_uid" >/dev/null || break
  done
  as_user=(setpriv --reuid="$demo_uid" --regid="$demo_uid" --clear-groups --inh-caps=-all --bounding-set=-all)
  say "started as root: the service and the sandboxes run as the unprivileged uid $demo_uid"
  mkdir "$session/bin"
  cp -a "$bundle" "$session/Kestrow.app"
  service=$session/Kestrow.app/Contents/Helpers/KestrowService
  for name in publisher viewer fs_publish fs_receive fs_list; do
    cp "${!name}" "$session/bin/"
    printf -v "$name" '%s' "$session/bin/$(basename "${!name}")"
  done
fi

export XDG_RUNTIME_DIR=$session/run XDG_CONFIG_HOME=$session/config XDG_DATA_HOME=$session/data HOME=$session/home
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR/$service_name"
mkdir -p "$XDG_CONFIG_HOME/kestrow/anchors" "$XDG_DATA_HOME" "$HOME" "$session/frames"
cp "$ca" "$XDG_CONFIG_HOME/kestrow/anchors/dev.pem"
socket=$XDG_RUNTIME_DIR/$service_name/socket
mkdir -p "$output"
output=$(realpath "$output")
rm -f "$output"/demo-pattern*.png "$output"/viewer-*.png
[ ${#as_user[@]} -eq 0 ] || chown -R "$demo_uid:$demo_uid" "$session"/{run,config,data,home,frames}

# The sandbox of the client applications, in the shape a Flatpak application gets: user, pid, IPC,
# network, UTS and cgroup namespaces of its own, a /proc of its own pid namespace, no capabilities,
# the system read-only, a tmpfs everywhere else, the trust anchors read-only and, of the runtime
# directory, only the service's socket folder, read-only (a folder, not the socket file, so that a
# re-created socket stays reachable). The frame-sharing directory next to it is not there. Each
# program is mounted read-only as /app/bin/<name>.
#
# The service is out of the sandbox's sight: the kernel gives its pid as 0 there, and no /proc
# entry of it exists, so no sandboxed process can signal or trace it. The kit then checks the
# program file that the service's hello brings; the service checks each client by its process,
# which it can see (docs/threat-model.md).
sandbox_base=(bwrap --unshare-user --unshare-pid --unshare-ipc --unshare-net --unshare-uts --unshare-cgroup-try
  --disable-userns --cap-drop ALL --die-with-parent --new-session
  --ro-bind /usr /usr --ro-bind /etc /etc --proc /proc --dev /dev --tmpfs /tmp)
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
sandbox=("${as_user[@]}" "${sandbox_base[@]}")
cannot_sandbox() {
  say "this machine cannot make a bubblewrap sandbox: $1"
  say "the demo needs unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1,"
  say "and on Ubuntu kernel.apparmor_restrict_unprivileged_userns=0)"
  exit 77
}
problem=$("${sandbox[@]}" -- /usr/bin/true 2>&1) || cannot_sandbox "$problem"

# Runs a program in the background, its output prefixed with a label (and kept in the session);
# its pid goes to $launched. Frames go to the session first (the demo's uid may not write to the
# output folder) and are copied there at the end; the output names them where they end up.
launch() {
  local label=$1
  shift
  # The labelling pipeline marks its log complete once the program's output has all gone through.
  "$@" > >(tee "$session/$label.log" | sed -u "s|$session/frames|$output|g; s/^/$(printf '%-10s' "$label")| /"
    : > "$session/$label.done") 2>&1 &
  launched=$!
  pids+=("$launched")
  labels+=("$label")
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
say "the sandbox: ${sandbox_base[*]}"
if command -v systemd-socket-activate >/dev/null; then
  say "the service is socket-activated on $socket: it starts when the first client connects"
  launch service "${as_user[@]}" systemd-socket-activate --listen "$socket" \
    --setenv=XDG_RUNTIME_DIR --setenv=XDG_CONFIG_HOME --setenv=XDG_DATA_HOME --setenv=HOME "$service"
else
  say "systemd-socket-activate is missing: starting the service directly"
  launch service "${as_user[@]}" "$service"
fi
service_pid=$launched
for _ in $(seq 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || fail "the service's socket did not appear"

launch outside "${as_user[@]}" "$fs_publish" --name "Outside Pattern" --size 320x180 --rate 30 --application "Outside App"
outside_pid=$launched
launch publisher sandboxed "$publisher" -- /app/bin/kestrow-demo-publisher --seconds "$seconds" --device "$device"
publisher_pid=$launched
launch viewer sandboxed "$viewer" --bind "$session/frames" "$session/frames" -- /app/bin/kestrow-demo-viewer \
  --source "Outside Pattern" --source "Demo Pattern" --seconds "$seconds" --device "$device" --save "$session/frames"
viewer_pid=$launched
launch receiver "${as_user[@]}" "$fs_receive" --name "Demo Pattern" --output "$session/frames/demo-pattern.png" --frames 3 --timeout 15
finish "$launched" receiver_status
if [ "$receiver_status" -eq 0 ]; then
  say "the frame-sharing directory outside the sandbox now lists:"
  "${as_user[@]}" "$fs_list" | sed -u "s/^/$(printf '%-10s' list)| /"
fi

# While the service serves the sandboxed clients: what a process in a sandbox like theirs sees.
seen=$("${sandbox[@]}" -- /usr/bin/sh -c 'cat /proc/[0-9]*/comm' 2>&1 || true)
if kill -0 "$service_pid" 2>/dev/null && ! grep -q KestrowService <<<"$seen" \
  && ! "${sandbox[@]}" -- /usr/bin/sh -c "kill -0 $service_pid" 2>/dev/null; then
  hidden_status=0
  say "a process in the sandbox sees only $(wc -l <<<"$seen") processes of its own; the service is not among"
  say "them, and its pid ($service_pid) names no process there: nothing in the sandbox can signal or trace it"
else
  hidden_status=1
fi

finish "$publisher_pid" publisher_status
finish "$viewer_pid" viewer_status
kill -INT "$outside_pid" 2>/dev/null || true
finish "$outside_pid" outside_status

say "waiting for the service to exit by itself, 5 s after its last client"
service_status=timeout
# A generous deadline for an exit due 5 s after the last client: a loaded machine is slow to get there.
for _ in $(seq 300); do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    finish "$service_pid" service_status
    break
  fi
  sleep 0.1
done
# Every log complete (and its last lines shown) before it is read for the summary.
for label in "${labels[@]}"; do
  for _ in $(seq 100); do
    [ -e "$session/$label.done" ] && break
    sleep 0.1
  done
done
cp "$session/frames"/*.png "$output"/ 2>/dev/null || true

echo
say "summary"
summary() { sed -n 's/^summary: //p' "$session/$1.log" | sed "s|$session/frames|$output|g; s/^/$(printf '%-10s' demo)|     $1: /"; }
summary publisher
summary viewer
say "    PNG files in $output"
ok=yes
check() {
  if [ "$2" = 0 ]; then say "    ok      $1"; else say "    FAILED  $1 (status $2)"; ok=no; fi
}
check "sandboxed publisher published frames" "$publisher_status"
check "sandboxed viewer received both sources, every sample whole" "$viewer_status"
check "kestrow-fs-receive saved frames of the sandboxed publisher" "$receiver_status"
check "kestrow-fs-publish ran outside the sandbox" "$outside_status"
check "the service exited by itself after its last client" "$service_status"
check "the service was out of the sandbox's sight (no pid to signal or trace)" "$hidden_status"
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
