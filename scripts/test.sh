#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test: the
# Linux build natively (also under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer), the Windows build
# under Wine, and a short run of each fuzz target.
#   scripts/test.sh               everything
#   scripts/test.sh linux         the native build only
#   scripts/test.sh windows       the Windows build only
#   scripts/test.sh sanitizers    the two sanitizer builds only
#   scripts/test.sh fuzz [secs]   each fuzz target for secs (60) seconds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
what=${1:-all}
jobs=$(nproc)

run_ctest() {  # build dir, extra args
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure "$@"
}

linux() {
  "$root/scripts/install-deps.sh"
  local b="$root/build/linux"
  cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$b" -j"$jobs"
  run_ctest "$b"
}

sanitizers() {
  "$root/scripts/install-deps.sh"
  local kind
  for kind in address thread; do
    local b="$root/build/linux-$kind"
    cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNIMBREL_SANITIZE=$kind >/dev/null
    cmake --build "$b" -j"$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$b"
  done
}

windows() {
  "$root/scripts/install-deps.sh" --windows
  local b="$root/build/windows"
  cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$root/cmake/mingw-w64.cmake" >/dev/null
  cmake --build "$b" -j"$jobs"
  export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
  trap "$(command -v wineserver || echo /usr/lib/wine/wineserver) -k >/dev/null 2>&1 || true" RETURN
  run_ctest "$b"
}

fuzz() {
  "$root/scripts/install-deps.sh"
  "$root/scripts/fuzz.sh" "${1:-60}"
}

stages=0
stage() { "$@"; stages=$((stages + 1)); }

case "$what" in
  all) stage linux; stage windows; stage sanitizers; stage fuzz 60 ;;
  fuzz) stage fuzz "${2:-60}" ;;
  linux) stage linux ;;
  windows) stage windows ;;
  sanitizers) stage sanitizers ;;
  *) echo "usage: $0 [all|linux|windows|sanitizers|fuzz [secs]]" >&2; exit 2 ;;
esac
# Every stage stops the run at its first failure, so reaching here means all passed.
echo "stages: $stages passed, 0 failed"
