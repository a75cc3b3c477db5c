#!/usr/bin/env bash
# Installs what is missing, builds the Linux helper and its demo core, and
# serves the control API on 127.0.0.1:47890 in the foreground (Ctrl-C stops).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/linux"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target nimbrel-helper nimbrel-core
core="$build/nimbrel-core"
cat <<MSG

nimbrel-helper serves on 127.0.0.1:47890; the approved core is the demo core:
  $core
Try it from another terminal:
  curl -s http://127.0.0.1:47890/ping; echo
  curl -s -X POST http://127.0.0.1:47890/start -H 'Content-Type: application/json' -d '{"path":"$core","arg":"hello"}'
  curl -s http://127.0.0.1:47890/logs
  curl -s --http2-prior-knowledge http://127.0.0.1:47890/logs
  curl -s -X POST http://127.0.0.1:47890/stop
Ctrl-C stops the helper (a running core is left running; stop it first).

MSG
exec "$build/nimbrel-helper"
