#!/bin/bash
# demo.sh: sets up the machine, builds orvanta-agent.exe and runs it under Wine, inside a
# private network namespace so that nothing it sends can leave the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build build/windows --target orvanta-agent -j "${OV_JOBS:-$(nproc)}"
ls -l build/windows/src/cmd/orvanta-agent/orvanta-agent.exe
# Wine makes sockets in its wineserver, so the prefix and its server are made inside.
scripts/netns-run bash -c '
  dir=$(mktemp -d /tmp/orvanta-demo.XXXXXX)
  export WINEPREFIX=$dir/prefix
  scripts/wine-prefix "$WINEPREFIX" >/dev/null
  scripts/wine-run build/windows/src/cmd/orvanta-agent/orvanta-agent.exe </dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$dir"'
