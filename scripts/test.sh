#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            the normal build (build/default)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (build/asan)
#   scripts/test.sh tsan       ThreadSanitizer (build/tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-default}
case "$variant" in
  default) flags=() ;;
  asan)    flags=(-DKESTROW_ASAN=ON) ;;
  tsan)    flags=(-DKESTROW_TSAN=ON) ;;
  *) echo "usage: $0 [default|asan|tsan]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake -S . -B "build/$variant" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build/$variant"
jobs=$(nproc)
ctest --test-dir "build/$variant" --output-on-failure -j "$((jobs * 2))"
