#!/bin/bash
# Builds the static Windows (mingw-w64) dependencies from Debian's source packages into
# ~/.cache/orvanta/windeps-<key>, where <key> is made of the source versions, the compiler
# version and this script's own hash, and points ~/.cache/orvanta/windeps at it. A second
# run with the same key does nothing. The native build's libsrtp2 comes from here too
# (windeps/native): Debian's is built on NSS, while the program ships it on OpenSSL, and the
# tests and benchmarks should measure what ships.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${OV_CACHE:-$HOME/.cache/orvanta}
host=x86_64-w64-mingw32
jobs=${OV_JOBS:-$(nproc)}
packages="openssl libsrtp2 libusrsctp libvpx libpng1.6 utf8proc"

log() { echo "[windeps] $*"; }

# apt-get source needs a deb-src entry; add one beside each Debian entry when there is none.
ensure_deb_src() {
  if grep -rqs '^\s*\(Types:.*deb-src\|deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  log "adding deb-src entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/orvanta-deb-src.sources
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/orvanta-deb-src.list
  fi
  apt-get update -qq
}

source_versions() {
  for p in $packages; do
    printf '%s=%s\n' "$p" "$(apt-cache showsrc --only-source "$p" 2>/dev/null | sed -n 's/^Version: //p' | sort -rVu | tr '\n' ' ')"
  done
}

ensure_deb_src
versions=$(source_versions)
if echo "$versions" | grep -q '= *$'; then
  apt-get update -qq
  versions=$(source_versions)
fi
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
zlib_version=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
cc_version=$($host-g++-posix -dumpfullversion)
ssl_version=$(dpkg-query -W -f='${Version}' libssl-dev)
key=$( (echo "$versions"; echo "googletest=$gtest_version zlib=$zlib_version gcc=$cc_version libssl-dev=$ssl_version"; cat "$0") | sha256sum | cut -c1-16)
prefix=$cache/windeps-$key

if [ -f "$prefix/.done" ]; then
  ln -sfn "$prefix" "$cache/windeps"
  log "up to date: $prefix"
  exit 0
fi

log "building into $prefix"
echo "$versions"
work=$(mktemp -d /var/tmp/orvanta-windeps.XXXXXX)
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include" "$prefix/headers"

fetch() {  # fetch PACKAGE -> prints the unpacked source folder (PACKAGE-VERSION)
  # The newest version whose source the mirror serves (security updates' sources may be missing).
  local v
  for v in $(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -rVu); do
    if (cd "$work" && apt-get source -qq --only-source "$1=$v" >"$work/fetch-$1.log" 2>&1); then
      echo "$1=$v" >> "$work/fetched"
      find "$work" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1
      return
    fi
    rm -rf "$work/$1"-* "$work/$1"_*
  done
  echo "cannot fetch the source of $1" >&2
  cat "$work/fetch-$1.log" >&2
  exit 1
}

toolchain=$work/toolchain.cmake
cat > "$toolchain" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC
cmake_build() {  # cmake_build SRC [options...]
  local src=$1; shift
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$src/_build.log" 2>&1 || { tail -n 40 "$src/_build.log"; exit 1; }
  cmake --build "$src/_build" -j "$jobs" >>"$src/_build.log" 2>&1 || { tail -n 60 "$src/_build.log"; exit 1; }
  cmake --install "$src/_build" >>"$src/_build.log" 2>&1 || { tail -n 40 "$src/_build.log"; exit 1; }
}

# What the program needs of OpenSSL: TLS 1.2/1.3 clients (the service, TURN over TLS) with RSA
# and ECDSA server certificates, DTLS 1.2 with SRTP key export, ECDSA P-256, Ed25519, SHA-1/256,
# MD5 (TURN credentials), AES-GCM/CTR, ChaCha20-Poly1305 (TLS 1.3 servers may prefer it), HMAC,
# PEM, X.509, and DH (Asio's TLS context refers to it). Everything else is left out, and no configuration file is ever read.
openssl_trim="no-legacy no-autoload-config no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms
  no-comp no-ct no-des no-dsa no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2
  no-rc4 no-rc5 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp
  no-ssl3 no-ts no-whirlpool no-weak-ssl-ciphers no-ui-console no-nextprotoneg no-ssl-trace no-async
  no-multiblock no-filenames no-psk no-sctp no-capieng"

build_openssl() {
  local src; src=$(fetch openssl)
  log "openssl ($src)"
  (cd "$src" && CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    ./Configure mingw64 no-shared no-tests no-dso no-engine no-module $openssl_trim \
      --prefix="$prefix" --libdir=lib >"$src/_configure.log" 2>&1 \
    && make -j "$jobs" build_libs >"$src/_build.log" 2>&1 \
    && make install_dev >>"$src/_build.log" 2>&1) || { tail -n 60 "$src/_build.log" "$src/_configure.log" 2>/dev/null; exit 1; }
  rm -f "$prefix"/lib/*.dll.a
}

build_srtp() {
  local src; src=$(fetch libsrtp2)
  log "libsrtp2 ($src)"
  cmake_build "$src" -DENABLE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF -DBUILD_TESTING=OFF \
    -DCMAKE_C_FLAGS="-Wno-error"
}

# libsrtp2 for the native build, on the machine's OpenSSL (from the source build_srtp fetched).
build_native_srtp() {
  local src; src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'libsrtp2-*' | head -n1)
  log "libsrtp2 for the native build ($src)"
  local out=$src/_native
  cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix/native" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DENABLE_OPENSSL=ON \
    -DTEST_APPS=OFF -DBUILD_WITH_WARNINGS=OFF -DBUILD_TESTING=OFF -DCMAKE_C_FLAGS="-Wno-error" \
    >"$out.log" 2>&1 || { tail -n 40 "$out.log"; exit 1; }
  cmake --build "$out" -j "$jobs" >>"$out.log" 2>&1 || { tail -n 60 "$out.log"; exit 1; }
  cmake --install "$out" >>"$out.log" 2>&1 || { tail -n 40 "$out.log"; exit 1; }
}

build_usrsctp() {
  local src; src=$(fetch libusrsctp)
  log "usrsctp ($src)"
  cmake_build "$src" -Dsctp_build_programs=OFF -Dsctp_build_shared_lib=OFF -Dsctp_werror=OFF \
    -Dsctp_build_fuzzer=OFF -Dsctp_inet=ON -Dsctp_inet6=OFF
}

build_vpx() {
  local src; src=$(fetch libvpx)
  log "libvpx ($src)"
  mkdir -p "$src/_build"
  (cd "$src/_build" && CROSS=$host- ../configure --target=x86_64-win64-gcc --prefix="$prefix" \
      --enable-static --disable-shared --disable-vp9 --disable-vp8-decoder --enable-vp8-encoder \
      --disable-examples --disable-tools --disable-docs --disable-unit-tests --enable-pic \
      --disable-install-bins --disable-install-srcs >"$src/_configure.log" 2>&1 \
    && make -j "$jobs" >"$src/_build.log" 2>&1 && make install >>"$src/_build.log" 2>&1) \
    || { tail -n 60 "$src/_configure.log" "$src/_build.log" 2>/dev/null; exit 1; }
}

build_png() {
  local src; src=$(fetch libpng1.6)
  log "libpng ($src)"
  cmake_build "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_TOOLS=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include
}

build_utf8proc() {
  local src; src=$(fetch utf8proc)
  log "utf8proc ($src)"
  cmake_build "$src" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
}

build_gtest() {
  log "googletest (/usr/src/googletest)"
  cp -r /usr/src/googletest "$work/googletest"
  cmake_build "$work/googletest" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON
}

build_openssl
build_srtp
build_native_srtp
build_usrsctp
build_vpx
build_png
build_utf8proc
build_gtest

# Header-only libraries, taken from Debian's packages without the rest of /usr/include.
for h in boost rapidjson fmt; do ln -sfn /usr/include/$h "$prefix/headers/$h"; done

cp "$work/fetched" "$prefix/.versions"
touch "$prefix/.done"
ln -sfn "$prefix" "$cache/windeps"
# Keep only the current build.
find "$cache" -maxdepth 1 -name 'windeps-*' ! -name "windeps-$key" -exec rm -rf {} +
log "done: $prefix"
