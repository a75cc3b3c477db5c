#!/usr/bin/env bash
# The whole benchmark in one command: installs the peers and load generators,
# builds the Linux helper in Release, measures it side by side with nginx,
# openssl and a raw pipe on this machine, prints the table and writes
# docs/benchmarks.md.
#   bench/run.sh [bench.py options]   e.g. --runs 5 --duration 10
# Loopback only; every run is bounded in count or time. It never stops
# another program that holds 127.0.0.1:47890: it runs in a network namespace
# of its own where it can, and otherwise waits for the port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
sudo_() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

"$root/scripts/install-deps.sh"
tools=(wrk nginx nghttp2-client hyperfine openssl coreutils iproute2 util-linux)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_ apt-get update -qq
  # Where a service manager runs, Debian's nginx package also starts a
  # system-wide nginx on port 80: the benchmark uses none of it and runs its
  # own, in the foreground, on ports of its own.
  sudo_ env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNIMBREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target nimbrel-helper nimbrel-core
cc -O2 -Wall -Wextra -o "$build/startup_probe" "$root/bench/startup_probe.c"

# 1,000 idle connections and the load generators need descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

bench=(/usr/bin/python3 "$root/bench/bench.py"
  --helper "$build/nimbrel-helper" --core "$build/nimbrel-core" --probe "$build/startup_probe")

# Other programs (the end-to-end tests among them) use 127.0.0.1:47890 too.
# Where the system allows it, the run gets a network namespace of its own,
# with nothing but a loopback interface: neither side can disturb the other.
# Otherwise it shares the machine's loopback and waits for the port.
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${bench[@]}" --private-net "$@"
fi
exec "${bench[@]}" "$@"
