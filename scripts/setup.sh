#!/bin/bash
# setup.sh: everything a fresh Debian bookworm machine needs (run as root): the Debian
# packages of scripts/packages.txt, the npm packages of the tests, and the static Windows
# dependencies. Quick when already done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive

mapfile -t pkgs < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null | grep -v 'install ok installed' | cut -d' ' -f1 || true)
# Packages never installed are not listed by dpkg-query at all.
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
missing=$(echo $missing | tr ' ' '\n' | sort -u | tr '\n' ' ')
if [ -n "${missing// /}" ]; then
  echo "[setup] installing:$missing"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # The downloaded packages (about 1.7 GB) are not needed once installed, and the builds
  # need the disk.
  apt-get clean
fi

"$here/windeps.sh"
