#!/usr/bin/env bash
# Set-up, build and the whole test suite: a release build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the fuzz targets for a bounded time and the
# tests labelled "tsan" under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${ZOL_JOBS:-$(nproc)}
fuzz_seconds=${ZOL_FUZZ_SECONDS:-60}

bash scripts/setup.sh

# Sanitizer builds: light optimisation and line tables only, which keeps their
# compile time down while reports still name files and lines.
sanitizer_build=(-DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1"
  "-DCMAKE_C_FLAGS_SANITIZE=-O1 -g1")

step() { printf '\n==> %s (%s)\n' "$*" "$(date +%T)"; }

run_suite() { # build-dir cmake-args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${ZOL_CTEST_ARGS:-}
}

step "Release build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=Release

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build/asan "${sanitizer_build[@]}" -DZOL_SANITIZE=address,undefined -DZOL_BUILD_BENCH=OFF

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  step "Fuzz targets (${fuzz_seconds} s each)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja "${sanitizer_build[@]}" \
    -DZOL_SANITIZE=address,undefined -DZOL_BUILD_FUZZ=ON -DZOL_BUILD_TESTS=OFF \
    -DZOL_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
  fuzz_targets=()
  for src in fuzz/fuzz_*.cpp; do fuzz_targets+=("$(basename "$src" .cpp)"); done
  cmake --build build/fuzz -j "$jobs" --target "${fuzz_targets[@]}"
  # A libFuzzer target runs on one processor: the targets run side by side,
  # $jobs at a time, each for the whole $fuzz_seconds.
  fuzz_one() { # target
    local name=$1 corpus=build/fuzz/corpus/$1 seeds=()
    mkdir -p "$corpus"
    [[ -d fuzz/corpus/$name ]] && seeds=("$root/fuzz/corpus/$name")
    echo "fuzzing $name"
    if build/fuzz/bin/"$name" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
      -artifact_prefix=build/fuzz/ "$corpus" "${seeds[@]}" 2>build/fuzz/"$name".log; then
      echo 0 >build/fuzz/"$name".status
    else
      echo 1 >build/fuzz/"$name".status
    fi
  }
  for name in "${fuzz_targets[@]}"; do
    rm -f build/fuzz/"$name".status
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    fuzz_one "$name" &
  done
  wait
  for name in "${fuzz_targets[@]}"; do
    if [[ "$(cat build/fuzz/"$name".status 2>/dev/null)" != 0 ]]; then
      tail -50 build/fuzz/"$name".log
      echo "fuzz target $name failed"
      exit 1
    fi
  done
fi

step "ThreadSanitizer build and the tests labelled tsan"
cmake -S . -B build/tsan -G Ninja "${sanitizer_build[@]}" -DZOL_SANITIZE=thread \
  -DZOL_BUILD_BENCH=OFF >/dev/null
# Only the programs the tsan-labelled tests run.
tsan_targets=()
for t in ${ZOL_TSAN_TARGETS:-test_pool test_mining test_solo_units test_monitor test_rpc test_pow test_utils zol-miner}; do
  ninja -C build/tsan -t query "$t" >/dev/null 2>&1 && tsan_targets+=("$t")
done
cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
if ctest --test-dir build/tsan -N -L tsan | grep -q 'Total Tests: [1-9]'; then
  # The end-to-end cases run real processes under the sanitizer's slowdown on a
  # busy machine; a case that misses one of its (generous) waits gets one more try.
  # The RandomX machine's and the dataset item kernels' comparisons with the
  # library compute on one thread (about six minutes here on two processors):
  # the release and AddressSanitizer stages run them.
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan \
    -E '^(RandomXVmTest[.]|Kernels/DatasetItems[.]|DatasetSource[.]|PowHasher[.]LanesHash)' --repeat until-pass:2
fi

step "All tests passed"
