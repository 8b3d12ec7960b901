#!/usr/bin/env bash
# Configures (once) and builds one build tree: scripts/build.sh release|asan [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMET_SANITIZE=OFF) ;;
  asan) dir=build/asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DQUILLMET_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1") ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
log=/dev/stderr
if [ "${QUILLMET_QUIET_BUILD:-0}" = 1 ]; then
  mkdir -p build
  log=build/$kind.log
  : >"$log"
fi
if ! {
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
      -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld \
      "${flags[@]}"
  fi
  cmake --build "$dir" "$@"
} >>"$log" 2>&1; then
  [ "$log" = /dev/stderr ] || cat "$log" >&2
  echo "build failed" >&2
  exit 1
fi
echo "$dir"
