#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan) and runs each for a while.
#   scripts/fuzz.sh                 every target, 60 seconds each
#   scripts/fuzz.sh 300             every target, 300 seconds each
#   scripts/fuzz.sh 30 inbound_fuzz envelope_fuzz
# Settings: WE_FUZZ_JOBS build jobs (default 4); WE_FUZZ_PARALLEL targets run at once
# (default 1); WE_FUZZ_TIMEOUT seconds after which one input counts as a hang (default 10);
# WE_FUZZ_BUILD the build folder (default build/fuzz).
# The seeds in fuzz/corpus/<target> are read only; what the fuzzer finds goes to
# build/fuzz/corpus/<target>, crashing inputs to build/fuzz/artifacts/. Replay a crash
# with build/fuzz/fuzz/<target> <file>. Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

if ! command -v clang++ >/dev/null; then
  echo "clang++ is missing: apt-get install clang libclang-rt-14-dev" >&2
  exit 1
fi

build="${WE_FUZZ_BUILD:-build/fuzz}"
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWE_FUZZ=ON \
  -DWE_SANITIZE=address -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -DWE_BUILD_BENCH=OFF \
  -DWE_BUILD_TESTS=OFF >/dev/null
jobs="${WE_FUZZ_JOBS:-4}"
parallel="${WE_FUZZ_PARALLEL:-1}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

mkdir -p "$build/artifacts"

# One target: its log in build/fuzz/<target>.log; the status is the fuzzer's.
run_target() {
  local target="$1"
  local corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout="${WE_FUZZ_TIMEOUT:-10}" -print_final_stats=1
              -artifact_prefix="$build/artifacts/$target-")
  [ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
  local seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds+=("fuzz/corpus/$target")
  "$build/fuzz/$target" "${args[@]}" "$corpus" "${seeds[@]}" >"$build/$target.log" 2>&1
}

# Runs, WE_FUZZ_PARALLEL at a time; results are reported in target order.
declare -A pids=()
running=()
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  run_target "$target" &
  pids[$target]=$!
  running+=("$!")
  if [ ${#running[@]} -ge "$parallel" ]; then
    wait -n "${running[@]}" || true
    still=()
    for pid in "${running[@]}"; do
      kill -0 "$pid" 2>/dev/null && still+=("$pid")
    done
    running=("${still[@]}")
  fi
done

status=0
for target in "${targets[@]}"; do
  log="$build/$target.log"
  if wait "${pids[$target]}"; then
    echo "$target: $(grep -E '^Done [0-9]+ runs' "$log" || tail -n 1 "$log")"
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
  else
    echo "!! $target failed; see $log and $build/artifacts/"
    tail -n 30 "$log"
    status=1
  fi
done
exit $status
