#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time from its seed corpus; not part of CI.
#   bench/fuzz_run.sh [seconds per target, default 60] [target name ...]
# Builds build/fuzz (ASan+UBSan+libFuzzer). New inputs go to build/fuzz/corpus/<target>,
# findings to build/fuzz/findings/<target>; the seeds under fuzz/corpus stay untouched.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLMET_SANITIZE=ON -DQUILLMET_FUZZ=ON -DQUILLMET_BUILD_TESTS=OFF >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$dir" --target "${targets[@]/#/fuzz_}" >/dev/null
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-19/bin/llvm-symbolizer}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  log="$dir/fuzz_$t.log"
  # -malloc_limit_mb: any single allocation above 64 MiB is a finding (an untrusted count).
  if "$dir/fuzz/fuzz_$t" "$dir/corpus/$t" "fuzz/corpus/$t" \
      -max_total_time="$seconds" -max_len=8192 -timeout=5 -rss_limit_mb=1024 -malloc_limit_mb=64 \
      -artifact_prefix="$dir/findings/$t/" -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "$t: no finding in ${seconds}s, $runs runs, $cov"
  else
    echo "$t: FINDING, see $log and $dir/findings/$t/"
    status=1
  fi
done
exit $status
