#!/usr/bin/env bash
# Builds the Debian package qrnp11d from this tree with the standard tools,
# out of tree:
#   1. the build dependencies: dpkg-dev, lintian and debian/control's
#      Build-Depends (apt-get, only what is missing)
#   2. a copy of the tree (the files git tracks or would track) in
#      <out>/src/qrnp11d-<version>/, with debian/changelog written from the
#      version in CMakeLists.txt's project(), the one place it is kept
#   3. dpkg-buildpackage -us -uc -b there
#   4. lintian on the package: an error fails the build, warnings are shown
# Leaves <out>/qrnp11d_<version>_amd64.deb (and its .buildinfo, .changes).
#
# Knobs: QRN_DEB_OUT (default build-deb, relative to the repository root).
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
out=${QRN_DEB_OUT:-build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# --- 1. build dependencies ------------------------------------------------
# The Build-Depends field's package names, without versions or arch lists.
build_depends=$(awk '
  /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); print; next }
  on && /^[ \t]/ { print; next }
  { on = 0 }' debian/control | tr ',' '\n' | sed -e 's/[([].*//' -e 's/[[:space:]]//g' |
  grep -v '^$' | sed 's/^debhelper-compat$/debhelper/')
packages=(dpkg-dev lintian)
mapfile -t -O ${#packages[@]} packages <<<"$build_depends"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-deb: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq >/dev/null
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- 2. the source copy -----------------------------------------------------
version=$(sed -n 's/^project(qrnp11d VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || {
  echo "build-deb: no version in CMakeLists.txt's project(qrnp11d VERSION ...)" >&2
  exit 1
}
src=$out/src/qrnp11d-$version
rm -rf "$out/src"
mkdir -p "$src"
# What git tracks or would track: no build trees, no editor files.
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - -f - | tar -x -C "$src" -f -
[ ! -e "$src/debian/changelog" ] || {
  echo "build-deb: debian/changelog is written from CMakeLists.txt's version; remove it" >&2
  exit 1
}
# The entry's date is the commit's, so the same commit gives the same package.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat >"$src/debian/changelog" <<EOF
qrnp11d ($version) unstable; urgency=medium

  * Built from commit $commit.

 -- $maintainer  $date
EOF

# --- 3. the package ---------------------------------------------------------
echo "build-deb: building qrnp11d $version in $src"
log=$out/dpkg-buildpackage.log
if ! (cd "$src" && dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed (log $log)" >&2
  exit 1
fi
deb=qrnp11d_${version}_amd64.deb
for f in "$deb" "qrnp11d_${version}_amd64.buildinfo" "qrnp11d_${version}_amd64.changes" \
  "qrnp11d-dbgsym_${version}_amd64.deb"; do
  [ ! -e "$out/src/$f" ] || mv -f "$out/src/$f" "$out/$f"
done
[ -f "$out/$deb" ] || {
  echo "build-deb: dpkg-buildpackage made no $deb (log $log)" >&2
  exit 1
}

# --- 4. lintian ---------------------------------------------------------------
# Errors fail; warnings and the rest are listed for the reader.
if ! lintian --fail-on error --info "$out/$deb" >"$out/lintian.txt" 2>&1; then
  cat "$out/lintian.txt" >&2
  echo "build-deb: lintian found errors in $deb" >&2
  exit 1
fi
if [ -s "$out/lintian.txt" ]; then
  echo "build-deb: lintian (no errors):"
  grep -E '^[EWIP]: ' "$out/lintian.txt" | sed 's/^/  /' || true
fi
echo "build-deb: $out/$deb"
