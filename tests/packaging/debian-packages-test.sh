#!/bin/bash
# The packages as a user or a distribution gets them, without touching this machine: a Release
# build of the sources (the only kind CPack packages) is made beside the test's tree, CPack builds
# the packages from it, lintian checks them, dpkg-deb -x unpacks them into a temporary root, and
# from there
#  - the four packages are there, the library's named after its SONAME, and what links against
#    the library (shlibs, the -dev package) depends on that package;
#  - the library, its pkg-config file and CMake package (of the Release configuration alone) are
#    in the multiarch folder, although the build's prefix is /usr/local;
#  - the installed service answers --version, and the Kestrow link on the PATH reaches the app;
#  - every program is stripped, and every signed one verifies, by the installed kestrow-codesign,
#    against the installed trust anchor alone (a strip after signing would leave it unsigned);
#    the service, the tool and the kit's library, signed again after the strip, carry the team but
#    not the app group that only client applications carry;
#  - every program on the PATH and the service have a manual page that documents every option
#    their --help names;
#  - GStreamer finds the plugin in its own plugin folder, with the elements and their licence;
#  - every user unit starts a program that the packages install;
#  - the README's kit example builds against the -dev package's files (CMake package, signing
#    function, headers, library) and runs.
#   debian-packages-test.sh <source dir> <package build dir> <consumer source dir> <packaging notes>
#                           <package version> <team> <app group> <cmake options of the package build>...
# Every lintian tag reported, information tags included, must be explained in the packaging
# notes, by name in backticks.
set -euo pipefail
source=$1 build=$2 consumer=$3 notes=$4 version=$5 team=$6 group=$7
shift 7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$source" -B "$build" "$@" > "$work/package-configure.log" 2>&1 \
    || { cat "$work/package-configure.log"; fail "configure the package build"; }
cmake --build "$build" > "$work/package-build.log" 2>&1 || { cat "$work/package-build.log"; fail "build the package build"; }
# Every compilation of the packaged build has the hardening flags. lintian sees their effect only
# where a program calls something they change: a program whose calls have no size the compiler
# knows shows none (packaging/NOTES.md).
unhardened=$(grep '"command":' "$build/compile_commands.json" \
    | grep -v -e "-D_FORTIFY_SOURCE=2 .*-fstack-protector-strong" | head -3 || true)
[ -z "$unhardened" ] || fail "compiled without the hardening flags: $unhardened"

# The packages stay in the package build for the test that installs them.
packages=$build/test-packages
rm -rf "$packages"
cpack --config "$build/CPackConfig.cmake" -B "$packages" > "$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
declare -A deb
for file in "$packages"/*.deb; do
    [ "$(dpkg-deb -f "$file" Version)" = "$version" ] || fail "$file is not of version $version"
    deb[$(dpkg-deb -f "$file" Package)]=$file
done
# The library's package is the one that holds it.
runtime=""
for package in "${!deb[@]}"; do
    dpkg-deb -c "${deb[$package]}" | grep -E "^-.* \./usr/lib/$multiarch/libKestrowKit\.so\.[0-9.]+$" > /dev/null \
        && runtime=$package
done
[ -n "$runtime" ] || fail "no package holds libKestrowKit.so.<version> in /usr/lib/$multiarch"
[ "${#deb[@]}" -eq 4 ] && [ -n "${deb[kestrow]:-}" ] && [ -n "${deb[libkestrowkit-dev]:-}" ] \
    && [ -n "${deb[gstreamer1.0-kestrow]:-}" ] \
    || fail "the packages are not kestrow, $runtime, libkestrowkit-dev and gstreamer1.0-kestrow: ${!deb[*]}"

# Versioned, with their dependencies.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
[[ $(field libkestrowkit-dev Depends) == *"$runtime (= $version)"* ]] \
    || fail "libkestrowkit-dev does not depend on its library's version: $(field libkestrowkit-dev Depends)"
for package in kestrow "$runtime" gstreamer1.0-kestrow; do
    [[ $(field "$package" Depends) == *libc6* ]] || fail "$package has no library dependencies: $(field "$package" Depends)"
done
[[ $(field gstreamer1.0-kestrow Depends) == *libgstreamer1.0-0* ]] \
    || fail "the plugin's package does not depend on GStreamer: $(field gstreamer1.0-kestrow Depends)"
shlibs=$(dpkg-deb --ctrl-tarfile "${deb[$runtime]}" | tar -xO ./shlibs)
[ "$(awk '$1 == "libKestrowKit" { print $3 }' <<< "$shlibs")" = "$runtime" ] \
    || fail "the shlibs file of $runtime does not name it: $shlibs"

root=$work/root
for package in "${!deb[@]}"; do dpkg-deb -x "${deb[$package]}" "$root"; done
usr=$root/usr
libdir=$usr/lib/$multiarch
bundle=$usr/lib/kestrow/Kestrow.app

library=$(find "$libdir" -maxdepth 1 -name 'libKestrowKit.so.*' -type f)
soname=$(objdump -p "$library" | sed -n 's/^ *SONAME *//p')
[[ $soname == libKestrowKit.so.[0-9]* ]] || fail "the library has no versioned SONAME: $soname"
# Debian's name for the package of a SONAME: libfoo.so.1.2 is in libfoo1.2, libfoo2.so.1 in libfoo2-1.
name=${soname%%.so.*}
[[ $name == *[0-9] ]] && name+=-
expected=${name,,}${soname#*.so.}
[ "$runtime" = "$expected" ] || fail "the library's package is $runtime; its SONAME $soname asks for $expected"
[ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --variable=libdir kestrowkit)" = "/usr/lib/$multiarch" ] \
    || fail "the pkg-config file does not name /usr/lib/$multiarch"
configurations=$(cd "$libdir/cmake/KestrowKit" 2> /dev/null && echo KestrowKitTargets-*.cmake) \
    || fail "no CMake package in /usr/lib/$multiarch/cmake/KestrowKit"
[ "$configurations" = "KestrowKitTargets-release.cmake" ] \
    || fail "the CMake package is not of the Release configuration alone: $configurations"

"$bundle/Contents/Helpers/KestrowService" --version | grep "${version%-*}" > /dev/null \
    || fail "the installed service does not give its version"
[ "$(readlink -e "$usr/bin/Kestrow")" = "$(readlink -e "$bundle/Contents/MacOS/Kestrow")" ] \
    || fail "Kestrow on the PATH is not the bundle's app"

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

# A manual page for each program on the PATH and for the service, made from the program's --help:
# the page names every option that the installed program's --help names.
for program in "$usr"/bin/* "$bundle/Contents/Helpers/KestrowService"; do
    name=$(basename "$program")
    page=$usr/share/man/man1/$name.1.gz
    [ -f "$page" ] || fail "no manual page for $name"
    text=$(zcat "$page" | groff -man -Tascii -rLL=500n -rHY=0 2> /dev/null | col -b)
    grep -E "^ +$name - " <<< "$text" > /dev/null || fail "the page of $name does not name it: $text"
    for option in $(QT_QPA_PLATFORM=offscreen "$program" --help | grep -oE -- "--[a-z][a-z-]*" | sort -u); do
        grep -F -e "$option" <<< "$text" > /dev/null || fail "the page of $name lacks $option: $text"
    done
done

# GStreamer finds the plugin where the package puts it, its own plugin folder, and nowhere else
# (no other plugin folder, a registry of the test's own).
plugins=$root$(pkg-config --variable=pluginsdir gstreamer-1.0)
[ -f "$plugins/libgstkestrow.so" ] || fail "the plugin is not in GStreamer's plugin folder: $(find "$root" -name 'libgst*')"
for element in kestrowsrc kestrowsink; do
    inspected=$(env -u GST_PLUGIN_PATH -u GST_PLUGIN_PATH_1_0 GST_PLUGIN_SYSTEM_PATH_1_0="$plugins" \
        GST_REGISTRY_1_0="$work/gstreamer-registry.bin" gst-inspect-1.0 "$element" 2>&1) \
        || fail "gst-inspect-1.0 $element: $inspected"
    grep -E "^ +Filename +$plugins/libgstkestrow.so$" <<< "$inspected" > /dev/null \
        || fail "gst-inspect-1.0 $element does not load the packaged plugin: $inspected"
    grep -E "^ +License +MIT/X11$" <<< "$inspected" > /dev/null || fail "the plugin's licence is not MIT/X11: $inspected"
done

# The user units: in systemd's folder for the packages' user units, each starting a program that
# the packages install (a unit written for the build's prefix would name another).
units=$usr/lib/systemd/user
[ -f "$units/kestrow-pipewire.service" ] || fail "no user unit of kestrow-pipewire in /usr/lib/systemd/user"
for unit in "$units"/*; do
    while IFS= read -r command; do
        # The program: the first word, unquoted, after systemd's prefixes (-, @, :, +, !).
        command=$(sed -E 's/^[-@:+!]*//; s/^"([^"]*)".*/\1/; s/ .*//' <<< "$command")
        [ -x "$root$command" ] || fail "${unit#$root}: starts $command, which no package installs"
    done < <(sed -n -E 's/^ExecStart(Pre|Post)?=//p' "$unit")
done

# lintian, information tags included: nothing that the notes do not explain.
lintian --display-info --tag-display-limit 0 "${deb[@]}" > "$work/lintian.log" 2>&1 || true
while read -r tag; do
    grep "\`$tag\`" "$notes" > /dev/null || { cat "$work/lintian.log"; fail "lintian $tag is not explained in $notes"; }
done < <(sed -n 's/^[EWI]: [^:]*: \([a-z0-9-]*\).*/\1/p' "$work/lintian.log" | sort -u)

# The README's kit example against the -dev package.
cmake -S "$consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$usr" > "$work/configure.log" 2>&1 \
    || { cat "$work/configure.log"; fail "configure the example against the -dev package"; }
cmake --build "$work/consumer" > "$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build the example"; }
LD_LIBRARY_PATH=$libdir "$work/consumer/kit-protocol" || fail "the example's protocol program"
"$codesign" display "$work/consumer/kit-example" > /dev/null || fail "the example is not signed by the package's function"
echo "packages ${!deb[*]} built, lintian-clean but for the notes, unpacked, verified and built against: ${signed[*]}"
