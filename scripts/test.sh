#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with CTest.
#   scripts/test.sh            all tests: optimised, ASan+UBSan and TSan builds
#   scripts/test.sh unit       only tests labelled unit (also: e2e)
#   WE_PRESETS="release" scripts/test.sh   choose builds (release, asan, tsan)
# With CI set (and clang there), the whole run also fuzzes every target of fuzz/ for 15
# seconds (scripts/fuzz.sh, all cores) and fails on anything found.
set -euo pipefail
cd "$(dirname "$0")/.."

label="${1:-}"
presets="${WE_PRESETS:-release asan tsan}"

scripts/install-deps.sh

jobs=$(nproc)
status=0
for preset in $presets; do
  echo "== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== ${preset}: test"
  args=(--preset "$preset" -j "$jobs" --timeout 300 --no-tests=error)
  [ -n "$label" ] && args+=(-L "$label")
  if ! ctest "${args[@]}" </dev/null; then
    status=1
  fi
done

if [ -n "${CI:-}" ] && [ -z "$label" ] && command -v clang++ >/dev/null; then
  echo "== fuzz: every target briefly"
  if ! WE_FUZZ_JOBS="$jobs" WE_FUZZ_PARALLEL="${WE_FUZZ_PARALLEL:-$jobs}" scripts/fuzz.sh 15 </dev/null; then
    status=1
  fi
fi
exit $status
