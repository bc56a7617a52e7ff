#!/bin/bash
# The packages as a user or a distribution gets them, without touching this machine: CPack builds
# them, lintian checks each one, dpkg-deb -x unpacks them into a temporary root, and from there
#  - the installed service answers --version, and the Kestrow link on the PATH reaches the app;
#  - every program is stripped, and every signed one verifies, by the installed kestrow-codesign,
#    against the installed trust anchor alone (a strip after signing would leave it unsigned);
#    the service, the tool and the kit's library, signed again after the strip, carry the team but
#    not the app group that only client applications carry;
#  - the README's kit example builds against the -dev package's files (CMake package, signing
#    function, headers, library) and runs.
#   debian-packages-test.sh <build dir> <consumer source dir> <packaging notes> <package version> <team> <app group>
# Every lintian tag still reported must be explained in the packaging notes, by name in backticks.
set -euo pipefail
build=$1 consumer=$2 notes=$3 version=$4 team=$5 group=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/packages" > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
declare -A deb
for package in kestrow libkestrowkit libkestrowkit-dev; do
    deb[$package]=$work/packages/${package}_${version}_$arch.deb
    [ -f "${deb[$package]}" ] || { ls "$work/packages"; fail "no package $package $version"; }
done

# Versioned, with their dependencies.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
[[ $(field libkestrowkit-dev Depends) == *"libkestrowkit (= $version)"* ]] \
    || fail "libkestrowkit-dev does not depend on its library's version: $(field libkestrowkit-dev Depends)"
for package in kestrow libkestrowkit; do
    [[ $(field $package Depends) == *libc6* ]] || fail "$package has no library dependencies: $(field $package Depends)"
done
dpkg-deb --ctrl-tarfile "${deb[libkestrowkit]}" | tar -xO ./shlibs | grep "^libKestrowKit " > /dev/null \
    || fail "libkestrowkit has no shlibs file"

root=$work/root
for package in "${!deb[@]}"; do dpkg-deb -x "${deb[$package]}" "$root"; done
usr=$root/usr
bundle=$usr/lib/kestrow/Kestrow.app

"$bundle/Contents/Helpers/KestrowService" --version | grep "${version%-*}" > /dev/null \
    || fail "the installed service does not give its version"
[ "$(readlink -e "$usr/bin/Kestrow")" = "$(readlink -e "$bundle/Contents/MacOS/Kestrow")" ] \
    || fail "Kestrow on the PATH is not the bundle's app"
library=$(find "$usr" -name 'libKestrowKit.so.*' -type f)
objdump -p "$library" | grep "SONAME *libKestrowKit.so.[0-9]" > /dev/null || fail "the library has no versioned SONAME"

# The installed anchor, and nothing else of this machine's or this user's, as the user's anchors.
export HOME=$work/home XDG_CONFIG_HOME=$work/config
anchors=$XDG_CONFIG_HOME/kestrow/anchors
mkdir -p "$HOME" "$anchors"
chmod 700 "$XDG_CONFIG_HOME" "$XDG_CONFIG_HOME/kestrow" "$anchors"
installed_anchors=("$usr"/share/kestrow/anchors/*.pem)
[ -f "${installed_anchors[0]}" ] || fail "the kestrow package installs no trust anchor"
codesign=$usr/bin/kestrow-codesign
"$codesign" verify "$bundle/Contents/Helpers/KestrowService" > /dev/null 2>&1 \
    && fail "the service verifies before the installed anchor is trusted"
cp "${installed_anchors[@]}" "$anchors/"
signed=()
while IFS= read -r -d '' file; do
    head -c 4 "$file" | grep $'\x7fELF' > /dev/null || continue
    readelf -S "$file" | grep '\.symtab' > /dev/null && fail "not stripped: ${file#$root}"
    if "$codesign" display "$file" > /dev/null 2>&1; then
        "$codesign" verify "$file" > "$work/verify.log" 2>&1 \
            || { cat "$work/verify.log"; fail "signature of ${file#$root}"; }
        signed+=("${file#$root}")
    fi
done < <(find "$root" -type f -print0)
for expected in /usr/lib/kestrow/Kestrow.app/Contents/Helpers/KestrowService /usr/bin/kestrow-codesign "${library#$root}"; do
    [[ " ${signed[*]} " == *" $expected "* ]] || fail "$expected is not signed in the package"
    "$codesign" verify --requirement "entitlement[\"com.apple.developer.team-identifier\"] = \"$team\"" "$root$expected" \
        > "$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "$expected is not signed for team $team"; }
    "$codesign" verify --requirement "entitlement[\"com.apple.security.application-groups\"] = \"$group\"" "$root$expected" \
        > /dev/null 2>&1 && fail "$expected carries the app group of client applications"
done

# lintian: nothing that the notes do not explain.
for package in "${!deb[@]}"; do
    lintian --tag-display-limit 0 "${deb[$package]}" > "$work/lintian.log" 2>&1 || true
    while read -r tag; do
        grep -q "\`$tag\`" "$notes" || { cat "$work/lintian.log"; fail "lintian $tag on $package is not explained in $notes"; }
    done < <(sed -n 's/^[EWI]: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.log" | sort -u)
done

# The README's kit example against the -dev package.
cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$usr" > "$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure the example against the -dev package"; }
cmake --build "$work/consumer" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build the example"; }
LD_LIBRARY_PATH=$(dirname "$library") "$work/consumer/kit-protocol" || fail "the example's protocol program"
"$codesign" display "$work/consumer/kit-example" > /dev/null || fail "the example is not signed by the package's function"
echo "packages built, lintian-clean but for the notes, unpacked, verified and built against: ${signed[*]}"
