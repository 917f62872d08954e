#!/bin/bash
# demo.sh: sets up the machine, builds orvanta-agent.exe and runs it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build build/windows --target orvanta-agent -j "${OV_JOBS:-$(nproc)}"
ls -l build/windows/src/cmd/orvanta-agent/orvanta-agent.exe
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/orvanta/wineprefix}
[ -d "$WINEPREFIX" ] || scripts/wine-prefix "$WINEPREFIX" >/dev/null
scripts/wine-run build/windows/src/cmd/orvanta-agent/orvanta-agent.exe
