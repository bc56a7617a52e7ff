#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one in turn for a bounded time, each on a
# corpus of its own under build/fuzz/corpus/.
#   scripts/fuzz.sh [seconds]     seconds per target, default 60
# clang 16 is used: clang 14 cannot compile libstdc++ 12's <expected>. Neither clang announces the
# concepts level that <expected> checks for although clang 16 implements what it needs, hence the
# __cpp_concepts definition.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
scripts/install-deps.sh
build=build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DKESTROW_FUZZERS=ON -DKESTROW_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L" >/dev/null

# Each target: its name, where the build puts it, and the longest input worth trying.
targets=(
  "kestrow_ipc_decoder_fuzzer platform/ipc/fuzz 4096"
  "kestrow_requirement_fuzzer platform/codesign 1024"
)
names=()
for target in "${targets[@]}"; do
  read -r name _ _ <<<"$target"
  names+=("$name")
done
cmake --build "$build" --target "${names[@]}"

# A surface of 64 x 64 BGRA pixels, 256 bytes a row, as the decoder's body encodes one, to start
# the decoder's corpus from messages whose descriptors get as far as being adopted.
surface='\006\100\0\0\0\100\0\0\0\101\122\107\102\004\0\0\0\0\0\0\0\0\001\0\0'
seed() { [[ -e "$1" ]] || printf "$2" >"$1"; }

for target in "${targets[@]}"; do
  read -r name folder maxLength <<<"$target"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  if [[ $name == kestrow_ipc_decoder_fuzzer ]]; then
    # "surface:"'s reply with one sealed memfd of the surface's size (16384 bytes), and
    # "twoSurfaces:" with that one and an unsealed one.
    seed "$corpus/seed-surface-reply" "\001\003\170$surface"
    seed "$corpus/seed-two-surfaces" "\002\004\170\171$surface$surface"
    # "descriptors:" with an absent descriptor, that surface and a present descriptor (a pipe).
    seed "$corpus/seed-descriptors" "\005\004\170\007\011$surface\010"
  fi
  echo "== $name: ${seconds}s"
  "$build/$folder/$name" -max_total_time="$seconds" -max_len="$maxLength" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
done
