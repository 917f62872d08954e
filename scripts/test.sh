#!/bin/bash
# test.sh: sets up the machine, builds every target from scratch (native with sanitizers,
# the threaded tests with ThreadSanitizer, fuzz targets, benchmarks, Windows) and runs the
# native suite, the ThreadSanitizer tests, the fuzz targets and the Windows suite under
# Wine. Tests that send packets run inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OV_JOBS:-$(nproc)}
start=$(date +%s)
stamp() { echo "[test] $* ($(( $(date +%s) - start )) s)"; }

status=0
run() { "$@" || status=1; }
# A tree is removed once its suite has run, so that the disk holds one tree at a time (a CI
# machine may have only a few GB to spare); OV_KEEP_BUILDS=1 keeps them (scripts/soak.sh
# runs the suites again on the trees left by this script).
drop() { [ "${OV_KEEP_BUILDS:-0}" = 1 ] || rm -rf "$1"; }
# Each Windows suite gets a fresh Wine prefix and its own wineserver. Wine creates sockets in
# the wineserver, so the suite that sends packets starts its wineserver inside the namespace.
# The prefix is made on the suite's X display: Wine's desktop process, which starts with the
# prefix, serves the windows of every test, and one started without a display makes none.
windows_suite() {  # windows_suite CTEST-LABEL-OPTION
  local dir
  dir=$(mktemp -d /tmp/orvanta-wine.XXXXXX)
  WINEPREFIX=$dir/prefix xvfb-run -a bash -c 'scripts/wine-prefix "$WINEPREFIX" >/dev/null &&
    ctest --test-dir build/windows -j "$1" "$2" netns --output-on-failure --no-tests=ignore' \
    windows-suite "$jobs" "$1" || status=1
  WINEPREFIX=$dir/prefix wineserver -k 2>/dev/null || true
  rm -rf "$dir"
}
if [ "${1:-}" = "--windows-netns-suite" ]; then
  status=0
  windows_suite -L
  exit $status
fi

scripts/setup.sh
stamp "set-up done"
run scripts/check-layering

rm -rf build/linux build/tsan build/fuzz build/windows

# The benchmarks are built in the sanitizer tree beside the tests, on the libraries built for
# them: here they need only build (they are run from the linux-release tree). The debug
# information is line tables only (-g1), all that a sanitizer's report needs, which
# compiles in about four fifths of the time of full debug information.
cmake --preset linux -DOV_BENCH=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build/linux -j "$jobs"
stamp "native build done, benchmarks included"
run ctest --test-dir build/linux -j "$jobs" -LE netns --output-on-failure --no-tests=ignore
run scripts/netns-run ctest --test-dir build/linux -j "$jobs" -L netns --output-on-failure --no-tests=ignore
stamp "native tests done"
drop build/linux

# The threaded core once more under ThreadSanitizer: the WebRTC stack's tests and the
# session's. Only these two programs are built (the tree's other tests show as not built
# and are left out with the label; none of the two sends packets off loopback). -Wno-tsan
# in the preset: Asio's headers use atomic_thread_fence, which ThreadSanitizer does not
# model (they synchronise through the scheduler's mutex as well). The libraries from
# Debian (OpenSSL, usrsctp, libsrtp2) are not instrumented; their locks are still seen,
# and no report needed a suppression. A report fails the test (exit code 66).
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target rtc_test agent_session_test
run env TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir build/tsan -j "$jobs" -L unit --output-on-failure --no-tests=ignore
stamp "ThreadSanitizer tests done"
drop build/tsan

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs"
run ctest --test-dir build/fuzz -j "$jobs" --output-on-failure --no-tests=ignore
stamp "fuzz targets done"
drop build/fuzz

cmake --preset windows >/dev/null
cmake --build build/windows -j "$jobs"
stamp "Windows build done"
windows_suite -LE
run scripts/netns-run "$0" --windows-netns-suite
stamp "Windows tests done"

if [ $status -ne 0 ]; then
  echo "[test] FAILED"
  exit 1
fi
echo "[test] all suites passed"
