#!/bin/bash
# soak.sh [RUNS] [SUITE...]: runs the native suite (and, with "windows", the Windows suite
# under Wine) RUNS times while a busy loop runs on every core, to find tests that pass only
# on a quiet machine. Not part of the test command: it takes long and loads the machine.
# Expects the builds of `OV_KEEP_BUILDS=1 scripts/test.sh` in build/linux and build/windows.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
shift || true
suites=${*:-native}
jobs=$(nproc)

hogs=()
for _ in $(seq "$jobs"); do
  ( while :; do :; done ) &
  hogs+=($!)
done
trap 'kill "${hogs[@]}" 2>/dev/null' EXIT

passed=0
for run in $(seq "$runs"); do
  ok=1
  for suite in $suites; do
    case $suite in
      native)
        ctest --test-dir build/linux -j "$jobs" -LE netns --output-on-failure --no-tests=ignore >"/tmp/soak-$run-native.log" 2>&1 || ok=0
        scripts/netns-run ctest --test-dir build/linux -j "$jobs" -L netns --output-on-failure --no-tests=ignore >"/tmp/soak-$run-netns.log" 2>&1 || ok=0 ;;
      windows)
        dir=$(mktemp -d /tmp/orvanta-wine.XXXXXX)
        WINEPREFIX=$dir/prefix xvfb-run -a bash -c 'scripts/wine-prefix "$WINEPREFIX" >/dev/null &&
          ctest --test-dir build/windows -j "$1" -LE netns --output-on-failure --no-tests=ignore' \
          soak "$jobs" >"/tmp/soak-$run-windows.log" 2>&1 || ok=0
        WINEPREFIX=$dir/prefix wineserver -k 2>/dev/null || true
        rm -rf "$dir" ;;
    esac
  done
  [ $ok = 1 ] && passed=$((passed + 1))
  echo "[soak] run $run: $([ $ok = 1 ] && echo passed || echo FAILED, see /tmp/soak-$run-*.log)"
done
echo "[soak] $passed of $runs runs passed with $jobs busy loops on $jobs cores"
[ "$passed" = "$runs" ]
