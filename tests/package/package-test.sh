#!/bin/bash
# A new application developer's path, from the installed kit alone: install it into a temporary
# prefix, build the README's example through find_package (signed by the package's own function)
# and through pkg-config, trust the identity that signed it with the installed tool, and run it
# against the build's service, socket-activated as the user's service manager starts it, in a
# private session. It passes only when another process receives the example's frames.
#   package-test.sh <build dir> <consumer source dir> <app bundle> <kestrow-fs-receive> <service name>
#                   [compiler and linker flags]
# The flags are those the kit was built with that the example must share (a sanitizer).
set -euo pipefail
build=$1 consumer=$2 bundle=$3 receive=$4 service_name=$5
flags=${6:-}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
for component in KestrowKitRuntime KestrowKit; do
    cmake --install "$build" --component $component --prefix "$prefix" > /dev/null
done
# The prefix is the user's, as a developer's own is: the service judges the library that the
# example loads from it by its signature. Root's files are the system's, so root gives it away.
if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$prefix"; fi

# Only the kit is installed, and no header it includes is missing.
for header in $(cd "$prefix/include/kestrow" && find . -name '*.hpp'); do
    echo "#include \"${header#./}\"" | g++ -std=c++23 -fsyntax-only -I"$prefix/include/kestrow" -x c++ - \
        || fail "installed header does not compile on its own: $header"
done
[ -x "$prefix/bin/kestrow-codesign" ] || fail "the kit does not install kestrow-codesign"
# The library exports its interface only: none of the layers that no public header declares, and
# none of the libraries it is built with.
leaked=$(nm -D --defined-only -C "$(find "$prefix" -name 'libKestrowKit.so.*' -type f)" \
    | grep -E ' (kestrow::(codesign|plist)::|nlohmann::)' | head -5 || true)
[ -z "$leaked" ] || fail "the library exports its internals, e.g.: $leaked"

# A private session, as scripts/demo.sh makes one.
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -m 700 "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR/$service_name"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$HOME"

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/configure.log" || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/cmake-build" > "$work/build.log" || { cat "$work/build.log"; fail "build"; }
"$work/cmake-build/kit-protocol" || fail "the protocol's rules from the installed kit"
"$prefix/bin/kestrow-codesign" verify --requirement 'identifier "org.example.kit-example"' "$work/cmake-build/kit-example" \
    > /dev/null 2>&1 && fail "the example passes a signature check before its identity is trusted"

# The README's steps: trust the identity that signed the example, and the one that signed the
# service (the build's development identity).
trust() {
    local status=0
    "$prefix/bin/kestrow-codesign" trust --user "$1" > /dev/null 2>&1 || status=$?
    case $status in
        0) ;;
        # A tool without the trust command: the anchor folder it writes to, by hand.
        2) install -D -m 0644 "$1" "$XDG_CONFIG_HOME/kestrow/anchors/$2.pem" ;;
        *) fail "kestrow-codesign trust --user $1" ;;
    esac
}
trust "$work/cmake-build/kestrow-dev-identity/KESTROWDEV/ca.pem" example
trust "$build/dev-identity/KESTROWDEV/ca.pem" service

# Both say why they refuse or lose a connection, for the log of a failed run.
export KESTROW_DEBUG=1
socket=$XDG_RUNTIME_DIR/$service_name/socket
# The activator hands on only the variables it is told of: the session's, and a sanitizer build's
# report settings.
passed=(--setenv=XDG_RUNTIME_DIR --setenv=XDG_CONFIG_HOME --setenv=XDG_DATA_HOME --setenv=HOME --setenv=KESTROW_DEBUG)
for variable in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    if [ -n "${!variable:-}" ]; then passed+=("--setenv=$variable"); fi
done
systemd-socket-activate --listen "$socket" "${passed[@]}" \
    "$bundle/Contents/Helpers/KestrowService" > "$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "the socket is not listened on"

# The example publishes "Example" once someone receives it; it runs until it is stopped here.
"$work/cmake-build/kit-example" 600 > "$work/example.log" 2>&1 &
example=$!
pids+=($example)
"$receive" --name Example --output "$work/example.png" --timeout 60 > "$work/receive.log" 2>&1 \
    || { cat "$work/receive.log" "$work/example.log" "$work/service.log"; fail "no frame of the example was received"; }
grep -q "(640x360)" "$work/receive.log" || { cat "$work/receive.log"; fail "the received frame is not the example's"; }
grep -q "not connected" "$work/example.log" && { cat "$work/example.log"; fail "the example was refused at some point"; }
kill "$example"
unset KESTROW_DEBUG

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name kestrowkit.pc)")
g++ $flags -o "$work/pkg-config-example" "$consumer/main.cpp" $(pkg-config --cflags --libs kestrowkit)
LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name "libKestrowKit.so")") "$work/pkg-config-example" 0
echo "kit installed, the example signed, trusted and served, through find_package and pkg-config"
