#!/usr/bin/env bash
# The Debian package as a user meets it, on a clean Debian 12:
#   1. scripts/build-deb.sh builds qrnp11d_<version>_amd64.deb
#   2. a minimal bookworm root (debootstrap --variant=minbase, with opensc,
#      p11-kit, openssh-client and gnutls-bin) is made once from the machine's own Debian mirror and
#      kept as a tarball in a cache folder outside the clone; every run
#      unpacks it into a throwaway directory
#   3. in that root, as root: apt-get install ./qrnp11d_*.deb opensc p11-kit
#   4. as a non-root user, with no variable of the module set: a token in
#      the default home (~/.local/share/qrnp11d), `p11-kit list-modules`
#      shows the module and its token, pkcs11-tool through p11-kit's proxy
#      generates an EC key, signs and verifies, and ssh-keygen -D and
#      p11tool --list-all see that key without a PIN
#   5. apt-get remove, then apt-get purge: the module goes, the user's token
#      file stays byte for byte
# Needs root (debootstrap, chroot, mount); as another user it reruns itself
# through sudo after the package is built.
#
# Knobs: QRN_DEB_OUT (default build-deb), QRN_DEB_CACHE (default
#        ~/.cache/qrnp11d-deb), QRN_DEB_MIRROR (default: the machine's apt
#        source for bookworm).

# The scripts run as the user inside the root expand there: single quotes.
# shellcheck disable=SC2016
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
out=${QRN_DEB_OUT:-build-deb}
cache=${QRN_DEB_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qrnp11d-deb}
suite=bookworm
base_packages=opensc,p11-kit,p11-kit-modules,openssh-client,gnutls-bin
proxy=/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so
module=/usr/lib/x86_64-linux-gnu/pkcs11/libqrnp11d.so

fail() {
  echo "deb-test: FAIL: $*" >&2
  exit 1
}

# --- 1. the package ---------------------------------------------------------
if [ "${1:-}" != --package-built ]; then
  QRN_DEB_OUT=$out scripts/build-deb.sh
fi
if [ "$(id -u)" -ne 0 ]; then
  exec sudo QRN_DEB_OUT="$out" QRN_DEB_CACHE="$cache" QRN_DEB_MIRROR="${QRN_DEB_MIRROR:-}" \
    "$0" --package-built
fi
shopt -s nullglob
debs=("$out"/qrnp11d_*_amd64.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "expected one qrnp11d_*_amd64.deb in $out, found ${#debs[@]}"
deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")

# --- 2. the base root -------------------------------------------------------
# The mirror apt already uses for bookworm: one-line sources.list entries or
# deb822 .sources files.
mirror_of_apt() {
  local f
  if [ -f /etc/apt/sources.list ]; then
    awk -v s="$suite" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {
      if ($(i + 1) == s) { print $i; exit } } }' /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") && uris != "") {
        split(uris, u, " "); print u[1]; found = 1 } types = suites = uris = "" }
      /^[[:space:]]*$/ { flush(); if (found) exit; next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      END { if (!found) flush() }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {
      if ($(i + 1) == s) { print $i; exit } } }' "$f"
  done
}
mirror=${QRN_DEB_MIRROR:-}
[ -n "$mirror" ] || mirror=$(mirror_of_apt | head -n1)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

if ! command -v debootstrap >/dev/null 2>&1; then
  echo "deb-test: installing debootstrap"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# One tarball per suite, package list and mirror.
key=$(printf '%s\n' "$suite" "$base_packages" "$mirror" | sha256sum | cut -c1-12)
base=$cache/$suite-minbase-$key.tar
mkdir -p "$cache"
if [ ! -f "$base" ]; then
  echo "deb-test: making the $suite root from $mirror once (cached as $base)"
  make=$(mktemp -d "$cache/make.XXXXXX")
  log=$cache/debootstrap.log
  if ! debootstrap --variant=minbase --include="$base_packages" "$suite" "$make/root" "$mirror" \
    >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    rm -rf --one-file-system "$make"
    fail "debootstrap could not make a $suite root from $mirror (log $log); this stage needs \
root and Debian's mirror: developers without them leave it out with QRN_SKIP_STAGES=deb"
  fi
  # apt's lists stay in the tarball, so that later runs resolve names offline.
  tar -C "$make/root" -cf "$make/base.tar" .
  mv "$make/base.tar" "$base"
  rm -rf --one-file-system "$make"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/qrnp11d-deb.XXXXXX")
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount "$m" || umount -l "$m" || true; done
  # Never follows a mount that survived: only the root's own file system.
  rm -rf --one-file-system "$root"
}
trap cleanup EXIT
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mounted+=("$root/proc")

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# --- 3. the install -----------------------------------------------------------
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
echo "deb-test: apt-get install ./$name opensc p11-kit"
if ! log=$(in_root sh -c "cd /tmp && apt-get install -y ./$name opensc p11-kit" 2>&1); then
  printf '%s\n' "$log" >&2
  fail "apt-get install failed"
fi
[ -f "$root$module" ] || fail "the package did not install $module"
in_root test -x /usr/bin/kdbtool || fail "the package did not install /usr/bin/kdbtool"
[ -f "$root$proxy" ] || fail "p11-kit's proxy $proxy is not installed"

# --- 4. a user's token in the default home ------------------------------------
in_root useradd --create-home --shell /bin/sh tokenuser
uid=$(in_root id -u tokenuser)
gid=$(in_root id -g tokenuser)
as_user() {
  chroot --userspec="$uid:$gid" --groups="$gid" "$root" env -i HOME=/home/tokenuser \
    USER=tokenuser PATH=/usr/bin:/bin "$@"
}
user_home=/home/tokenuser
token_dir=$user_home/.local/share/qrnp11d
token_file=$token_dir/qrncmspkcs11.tok
label="deb-stage-$RANDOM"
# As a user would after apt install: kdbtool init makes the token in the
# default home, with no variable set.
if ! log=$(as_user sh -eu -c '
  label=$1
  cd "$HOME"
  (umask 077 && printf "%s\n" "deb stage PIN" >pin)
  kdbtool init --profile modern --label "$label" --pin-file pin --kdf-log2n 10
' sh "$label" 2>&1); then
  printf '%s\n' "$log" >&2
  fail "kdbtool init as tokenuser failed"
fi
[ -f "$root$token_file" ] || fail "kdbtool init made no $token_file"

if ! log=$(as_user sh -c 'cd "$HOME" && p11-kit list-modules' 2>&1); then
  printf '%s\n' "$log" >&2
  fail "p11-kit list-modules failed"
fi
ours=$(awk '/^[^ ]/ { mine = ($1 == "qrnp11d:") } mine' <<<"$log")
grep -qxF "qrnp11d: $module" <<<"$ours" || {
  printf '%s\n' "$log" >&2
  fail "p11-kit list-modules does not list $module"
}
grep -Eq "^ +token: $label\$" <<<"$ours" || {
  printf '%s\n' "$ours" >&2
  fail "p11-kit does not show the token $label from the default home"
}
echo "deb-test: p11-kit lists the module and the token $label"

# The trace tells where the module looked (the one variable set here).
as_user sh -c 'cd "$HOME" && QRN_TRACE_FILE=$HOME/trace QRN_TRACE_LEVEL=1 p11-kit list-modules' \
  >/dev/null 2>&1 || fail "p11-kit list-modules with a trace failed"
grep -qF "home directory \"$token_dir\" (VIRARAPKCS11DRIVER_HOME unset, default home xdg" \
  "$root$user_home/trace" || {
  cat "$root$user_home/trace" >&2
  fail "the trace does not name the default home $token_dir"
}

if ! log=$(as_user sh -eu -c '
  label=$1 proxy=$2
  cd "$HOME"
  PIN="deb stage PIN"
  export PIN
  p11() { pkcs11-tool --module "$proxy" --token-label "$label" --login --pin env:PIN "$@"; }
  p11 --keypairgen --key-type EC:prime256v1 --id 51 --label deb-ec
  head -c 32 /dev/urandom >digest
  p11 --sign --id 51 --mechanism ECDSA --input-file digest --output-file sig
  p11 --verify --id 51 --mechanism ECDSA --input-file digest --signature-file sig
' sh "$label" "$proxy" 2>&1); then
  printf '%s\n' "$log" >&2
  fail "pkcs11-tool through p11-kit's proxy could not generate, sign and verify"
fi
grep -q 'Signature is valid' <<<"$log" || {
  printf '%s\n' "$log" >&2
  fail "pkcs11-tool did not verify the signature"
}
echo "deb-test: pkcs11-tool through p11-kit's proxy generated an EC key, signed and verified"

# OpenSSH and GnuTLS find the token with no variable set and no PIN: the
# modern slot shows its public keys before a login.
if ! log=$(as_user sh -c 'cd "$HOME" && ssh-keygen -D "$1"' sh "$proxy" 2>&1); then
  printf '%s\n' "$log" >&2
  fail "ssh-keygen -D through p11-kit's proxy failed"
fi
grep -q '^ecdsa-sha2-nistp256 ' <<<"$log" || {
  printf '%s\n' "$log" >&2
  fail "ssh-keygen -D lists no EC key"
}
if ! log=$(as_user sh -c 'cd "$HOME" && p11tool --list-all "pkcs11:token=$1"' sh "$label" 2>&1); then
  printf '%s\n' "$log" >&2
  fail "p11tool --list-all failed"
fi
grep -q 'deb-ec' <<<"$log" || {
  printf '%s\n' "$log" >&2
  fail "p11tool --list-all does not list the key deb-ec"
}
echo "deb-test: ssh-keygen -D and p11tool --list-all see the token's key without a PIN"
before=$(sha256sum <"$root$token_file")

# --- 5. remove and purge --------------------------------------------------------
# The package has no configuration files, so a remove leaves nothing to
# purge: it is installed again before the purge, and each is checked alone.
for action in remove purge; do
  if [ "$action" = purge ] && ! log=$(in_root sh -c "cd /tmp && apt-get install -y ./$name" 2>&1)
  then
    printf '%s\n' "$log" >&2
    fail "installing the package again failed"
  fi
  if ! log=$(in_root apt-get "$action" -y qrnp11d 2>&1); then
    printf '%s\n' "$log" >&2
    fail "apt-get $action qrnp11d failed"
  fi
  [ ! -e "$root$module" ] || fail "apt-get $action left $module"
  [ -f "$root$token_file" ] || fail "apt-get $action took the user's token file"
  [ "$(sha256sum <"$root$token_file")" = "$before" ] || fail "apt-get $action changed the token file"
  [ -f "$root$token_dir/tokeninfo" ] || fail "apt-get $action took the user's tokeninfo"
done
if in_root dpkg-query -W qrnp11d >/dev/null 2>&1; then
  fail "dpkg still knows qrnp11d after the purge"
fi
echo "deb-test: remove and purge left the user's token file as it was"
echo "deb-test: ok"
