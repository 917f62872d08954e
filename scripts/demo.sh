#!/bin/bash
# demo.sh: the program doing its job, end to end, on this machine (as root).
#
# Sets up the machine, builds orvanta-agent.exe as a deployment would configure it (the
# service's host name and root key as build settings: here the demo server's host and the
# development root), then plays a whole support session inside a private network and
# mount namespace, so that nothing it sends can leave the machine: Xvfb with Notepad under
# Wine, the demo rendezvous server on wss:// (its CA added to the machine's root store,
# inside the namespace only), headless Chromium as the technician's console, and the
# program under Wine. Wine has no PowerShell: the demo's own Wine prefix gets a stand-in
# at its path that runs Wine's cmd.exe (test code, tests/e2e/shell_standin.cpp). See
# tests/e2e/demo_console.py for the steps.
#
# The program is built with the stand-ins for what Wine cannot do (OV_E2E_SEAMS: the
# privacy screen's version check and display-affinity confirmation, and the restart's
# ExitWindowsEx call), which the demo turns on for its run only.
#
# Output: the steps with their times, a summary at the end (with the text typed into
# Notepad as read back from it), and demo-out/ (the frames before and after typing, the X
# screen with the typed line, the drawing and the privacy screen, the inventory, the
# transcript, the program's logs). Exit code 0 when every step worked.
#
# Options are handed to tests/e2e/demo_console.py: e.g. --screen 1920x1080 for the X
# screen's size (1024x768 by default), --cpus 0,1 to pin the program.
set -euo pipefail
cd "$(dirname "$0")/.."
host=rendezvous.demo.test
jobs="${OV_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

scripts/setup.sh
echo "== building orvanta-agent.exe for the service at $host, trusting the development root"
cmake --preset windows -B build/demo-windows "${launcher[@]}" -DOV_TESTS=OFF -DOV_E2E_SEAMS=ON -DOV_SERVER_HOST="$host" >/dev/null
cmake --build build/demo-windows --target orvanta-agent shell_standin desktop_probe -j "$jobs"
echo "== building the demo service's signing tool (test code)"
cmake --preset linux-release -B build/demo-host "${launcher[@]}" -DOV_BENCH=OFF >/dev/null
cmake --build build/demo-host --target demo_signer -j "$jobs"

rm -rf demo-out
mkdir demo-out
echo "== the session"
exec unshare -m --propagation private scripts/netns-run /usr/bin/python3 tests/e2e/demo_console.py \
  --agent build/demo-windows/src/cmd/orvanta-agent/orvanta-agent.exe \
  --shell build/demo-windows/tests/e2e/shell_standin.exe \
  --probe build/demo-windows/tests/e2e/desktop_probe.exe \
  --signer build/demo-host/tests/e2e/demo_signer --out demo-out "$@"
