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
if [ "$variant" = default ]; then
  ctest --test-dir "build/$variant" --output-on-failure -j "$((jobs * 2))"
  exit
fi

# The programs the tests start (the service, peers, clients) report into files too: a test often
# captures a child's standard error without reading it, and kills the child when it is done, so a
# report written there would go unseen and fail nothing.
reports=$PWD/build/$variant/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/ubsan:print_stacktrace=1"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/tsan"
status=0
ctest --test-dir "build/$variant" --output-on-failure -j "$((jobs * 2))" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "=== $report"
    cat "$report"
  done
  echo "sanitizer reports above (kept in $reports)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
