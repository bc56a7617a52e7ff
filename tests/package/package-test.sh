#!/bin/bash
# Installs the kit from a build tree into a temporary prefix, then builds the example against it
# twice, through find_package and through pkg-config, and runs both builds.
#   package-test.sh <build dir> <consumer source dir> [compiler and linker flags]
# The flags are those the kit was built with that the example must share (a sanitizer).
set -euo pipefail
build=$1
consumer=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --component KestrowKit --prefix "$work/prefix" > /dev/null

# Only the kit is installed, and no header it includes is missing.
for header in $(cd "$work/prefix/include/kestrow" && find . -name '*.hpp'); do
    echo "#include \"${header#./}\"" | g++ -std=c++23 -fsyntax-only -I"$work/prefix/include/kestrow" -x c++ - \
        || { echo "installed header does not compile on its own: $header"; exit 1; }
done

cmake -S "$consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > /dev/null
cmake --build "$work/cmake-build" > /dev/null
"$work/cmake-build/kit-example" 0

export PKG_CONFIG_PATH=$(dirname "$(find "$work/prefix" -name kestrowkit.pc)")
g++ $flags -o "$work/pkg-config-example" "$consumer/main.cpp" $(pkg-config --cflags --libs kestrowkit)
LD_LIBRARY_PATH=$(dirname "$(find "$work/prefix" -name "libKestrowKit.so")") "$work/pkg-config-example" 0
echo "kit installed and used through find_package and pkg-config"
