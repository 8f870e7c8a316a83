#!/usr/bin/env bash
# Builds the module as a 64-bit Windows DLL with mingw-w64 and runs its tests
# under wine64, from a fresh Debian 12 machine:
#   1. the cross compilers and wine (apt-get, only what is missing)
#   2. OpenSSL, nettle and GoogleTest from Debian's source packages,
#      cross-built once into a cache folder outside the clone (kept between
#      runs; one folder per version and build flags, rebuilt when absent)
#   3. build-windows/: qrnp11d.dll, kdbtool.exe and the tests
#   4. ctest under wine64 (unless QRN_WINDOWS_TESTS=0)
#
# Knobs: QRN_WINDOWS_CACHE (default ~/.cache/qrnp11d-windows),
#        QRN_WINDOWS_BUILD_DIR (default build-windows),
#        QRN_WINDOWS_TESTS (0: build only), QRN_WERROR (default ON).
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
jobs=$(nproc)
cache=${QRN_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qrnp11d-windows}
build=${QRN_WINDOWS_BUILD_DIR:-build-windows}
host=x86_64-w64-mingw32

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# --- 1. cross tools and wine ----------------------------------------------
# wine64-preloader: without it a wine process now and then cannot map its
# shared user data where a randomised Linux mapping already lies, and ends
# at once with status 1 and no output (about 1 start in 3000).
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine64 wine64-preloader cmake ninja-build make perl dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >/dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- 2. dependencies --------------------------------------------------------
# Source packages come through a private apt configuration whose deb-src
# entries mirror the machine's deb entries; the machine's own apt settings
# are left as they are.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o "APT::Sandbox::User=root")  # apt's own user cannot write into a home's cache
apt_ready=0
apt_setup() {
  [ $apt_ready -eq 1 ] && return
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/sources.list"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt-get -qq "${apt_opts[@]}" update
  apt_ready=1
}
# Unpacks the newest source version of $1 that the mirror serves (upstream
# tarball only: Debian's patches are for Debian's own build) into $2 and sets
# fetched_version.
fetch_source() {
  local package=$1 dest=$2 work version upstream
  apt_setup
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  for version in $(apt-cache "${apt_opts[@]}" showsrc "$package" |
                   sed -n 's/^Version: //p' | sort -rV | uniq); do
    # The newest .dsc is not always served yet: the next one is taken then.
    if (cd "$work" && apt-get -qq "${apt_opts[@]}" source --download-only \
          "$package=$version" >/dev/null 2>&1); then
      upstream=${version#*:}
      upstream=${upstream%-*}
      local tarball="" candidate
      for candidate in "$work/${package}_${upstream}".orig.tar.*; do
        [[ $candidate == *.asc ]] || tarball=$candidate
      done
      [ -n "$tarball" ] || { echo "build-windows: no upstream tarball of $package" >&2; exit 1; }
      mkdir -p "$dest"
      tar -xf "$tarball" -C "$dest" --strip-components=1
      rm -rf "$work"
      fetched_version=$upstream
      return
    fi
    rm -f "$work"/*
  done
  rm -rf "$work"
  echo "build-windows: no source of $package could be fetched" >&2
  exit 1
}

compiler_id=$($host-g++-posix --version | head -n 1)
# One prefix per compiler and set of build flags; the versions built into it
# are recorded in its stamps.
key() { printf '%s\n' "$compiler_id" "$@" | sha256sum | cut -c1-12; }

# Linked into the DLL, OpenSSL must not register an exit handler: Windows
# would run it at the executable's exit, before the module's teardown (which
# saves what a client that never finalizes left); the module shuts OpenSSL
# down itself.
openssl_flags=(mingw64 "--cross-compile-prefix=$host-" no-shared no-module no-tests
               -DOPENSSL_NO_ATEXIT)
nettle_flags=("--host=$host" --disable-shared --disable-public-key --disable-documentation
              --disable-assembler)
gtest_flags=(-DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF)
deps_prefix=$cache/deps-$(key "${openssl_flags[@]}" "${nettle_flags[@]}" "${gtest_flags[@]}")

# Builds dependency $1 by function build_$1 (in a scratch source folder)
# unless its stamp is there; the stamp is written last, so an interrupted
# build is done again.
build_dep() {
  local name=$1 src
  [ -f "$deps_prefix/.$name.done" ] && return
  echo "build-windows: cross-building $name into $deps_prefix"
  src=$(mktemp -d "$cache/src-$name.XXXXXX")
  "build_$name" "$src"
  rm -rf "$src"
  echo "$name $fetched_version" >"$deps_prefix/.$name.done"
}
build_openssl() {
  fetch_source openssl "$1"
  cd "$1"
  ./Configure "${openssl_flags[@]}" --prefix="$deps_prefix" --libdir=lib >/dev/null
  make -s -j"$jobs" build_libs >/dev/null 2>&1
  make -s install_dev >/dev/null
  cd "$repo"
}
build_nettle() {
  fetch_source nettle "$1"
  cd "$1"
  # Keeps make from running autoheader on the unpacked tree.
  touch -r configure stamp-h.in config.h.in
  ./configure -q "${nettle_flags[@]}" --prefix="$deps_prefix" >/dev/null
  make -s -j"$jobs" libnettle.a >/dev/null 2>&1
  make -s install-headers install-static install-pkgconfig >/dev/null 2>&1
  cd "$repo"
}
build_googletest() {
  fetch_source googletest "$1"
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps_prefix" "${gtest_flags[@]}" >/dev/null
  cmake --build "$1/build" >/dev/null
  cmake --install "$1/build" >/dev/null
}
mkdir -p "$deps_prefix"
# Folders of other compilers or flags, and scratch left by an interrupted
# run, are not used again.
for stale in "$cache"/deps-* "$cache"/src-* "$cache"/fetch.*; do
  [ -e "$stale" ] && [ "$stale" != "$deps_prefix" ] && rm -rf "$stale"
done
build_dep openssl
build_dep nettle
build_dep googletest
echo "build-windows: dependencies in $deps_prefix: $(cat "$deps_prefix"/.*.done | tr '\n' ' ')"

# --- 3. the build -----------------------------------------------------------
# A build tree configured with other dependencies keeps their paths in its
# cache (OpenSSL's, GoogleTest's): it is configured afresh.
if [ "$(cat "$build/.qrn-windows-deps" 2>/dev/null)" != "$deps_prefix" ]; then
  rm -f "$build/CMakeCache.txt"
  mkdir -p "$build"
  echo "$deps_prefix" >"$build/.qrn-windows-deps"
fi
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DQRN_WINDOWS_DEPS="$deps_prefix" -DQRN_WERROR="${QRN_WERROR:-ON}"
cmake --build "$build"

# --- 4. the tests -------------------------------------------------------------
[ "${QRN_WINDOWS_TESTS:-1}" = 0 ] && exit 0
(cd "$build" && ctest --output-on-failure -j"$jobs")
