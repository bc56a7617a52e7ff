#!/usr/bin/env bash
# Builds the ipc message decoder's libFuzzer target with clang and runs it for a bounded time.
#   scripts/fuzz.sh [seconds]     default 60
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
cmake --build "$build" --target kestrow_ipc_decoder_fuzzer
corpus="$build/corpus/ipc-decoder"
mkdir -p "$corpus"
"$build/platform/ipc/fuzz/kestrow_ipc_decoder_fuzzer" -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
