#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given seconds (60 by
# default) from its seed corpus. A crash leaves its input in
# build/fuzz/artifacts and fails the run.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
b="$root/build/fuzz"
cmake -S "$root" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DNIMBREL_FUZZ=ON >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$b" -j"$(nproc)" --target "${targets[@]}"
mkdir -p "$b/artifacts"
for t in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${t%_fuzz}"
  work="$b/corpus/${t%_fuzz}"
  mkdir -p "$work"
  echo "== $t for ${seconds}s"
  # New inputs go to the build's corpus; the seeds in the repo stay as they are.
  rc=0
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$b/$t" -max_total_time="$seconds" \
    -artifact_prefix="$b/artifacts/$t-" -print_final_stats=1 "$work" "$seeds" >"$b/$t.log" 2>&1 || rc=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$b/$t.log" || true
  if [ "$rc" -ne 0 ]; then tail -n 60 "$b/$t.log" >&2; echo "$t failed" >&2; exit 1; fi
done
