#!/usr/bin/env bash
# The install rules put the module where p11-kit looks for modules, with a
# p11-kit module file naming it, and kdbtool into bin/: `cmake --install` of
# this build tree under p11-kit's own prefix (/usr on Debian) into a staging
# DESTDIR must land exactly in p11-kit's directories. Then p11-kit itself
# finds the staged module through a user module file (a temporary HOME, so
# nothing outside the scratch directory is touched): `p11-kit list-modules`
# lists it, pkcs11-tool on p11-kit's proxy module lists its token, and so
# does GnuTLS's p11tool, given no module path. The other modules the system
# registers are blanked out in that HOME, so only ours is loaded. p11-kit
# ignores user configuration in processes running as root, so as root these
# clients run as nobody.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool), QRN_BUILD_DIR
# (the build tree; by default the module's directory); QRN_SANITIZER_PRELOAD,
# when set, is preloaded into the clients so that a sanitizer-built module
# can be loaded into them; p11tool is then left out, as it hangs at exit
# under the preloaded ASan runtime even with no module configured at all.
# Exit 77: cmake, pkg-config with p11-kit's .pc file, p11-kit, its proxy
# module, pkcs11-tool or p11tool missing, or user configuration turned off.
set -euo pipefail

fail() {
  echo "install: FAIL: $*" >&2
  exit 1
}
skip() {
  echo "install: $*, skipping"
  exit 77
}

: "${QRN_MODULE:?QRN_MODULE must name the module}"
: "${QRN_KDBTOOL:?QRN_KDBTOOL must name kdbtool}"
[ -f "$QRN_MODULE" ] || fail "module $QRN_MODULE not found"
[ -x "$QRN_KDBTOOL" ] || fail "kdbtool $QRN_KDBTOOL not found"
build=${QRN_BUILD_DIR:-$(dirname "$QRN_MODULE")}
[ -f "$build/cmake_install.cmake" ] || fail "$build is not a configured build tree"
command -v cmake >/dev/null 2>&1 || skip "cmake not installed"
command -v p11-kit >/dev/null 2>&1 || skip "p11-kit not installed"
command -v p11tool >/dev/null 2>&1 || skip "p11tool not installed"
command -v pkcs11-tool >/dev/null 2>&1 || skip "pkcs11-tool not installed"
pkg-config --exists p11-kit-1 2>/dev/null || skip "pkg-config does not know p11-kit-1"
# A system configuration may forbid user module files.
if grep -Eqs '^[[:space:]]*user-config[[:space:]]*:[[:space:]]*none' /etc/pkcs11/pkcs11.conf; then
  skip "/etc/pkcs11/pkcs11.conf turns user configuration off"
fi
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null 2>&1 || skip "running as root without setpriv"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

p11kit_prefix=$(pkg-config --variable=prefix p11-kit-1)
module_dir=$(pkg-config --variable=p11_module_path p11-kit-1)
config_dir=$(pkg-config --variable=p11_module_configs p11-kit-1)
{ [ -n "$p11kit_prefix" ] && [ -n "$module_dir" ] && [ -n "$config_dir" ]; } \
  || fail "p11-kit-1.pc lacks prefix, p11_module_path or p11_module_configs"
proxy=$(pkg-config --variable=proxy_module p11-kit-1)
{ [ -n "$proxy" ] && [ -f "$proxy" ]; } || skip "p11-kit's proxy module not installed"
module_name=$(basename "$QRN_MODULE")

# Everything below is read by the unprivileged user as well.
umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work"
stage=$work/stage

# --- the staged install ---------------------------------------------------
if ! out=$(DESTDIR="$stage" timeout 120 cmake --install "$build" --prefix "$p11kit_prefix" 2>&1)
then
  printf '%s\n' "$out" >&2
  fail "cmake --install failed"
fi
staged_module=$stage$module_dir/$module_name
[ -f "$staged_module" ] || fail "the module is not in p11-kit's module directory ($staged_module)"
[ -x "$stage$p11kit_prefix/bin/kdbtool" ] || fail "kdbtool is not in $p11kit_prefix/bin"
module_file=$stage$config_dir/qrnp11d.module
[ -f "$module_file" ] || fail "no module file in p11-kit's config directory ($module_file)"
# The file names the module where it runs from, never with DESTDIR.
settings=$(grep -v '^[[:space:]]*#' "$module_file" | grep -v '^[[:space:]]*$' || true)
[ "$settings" = "module: $module_dir/$module_name" ] || {
  cat "$module_file" >&2
  fail "the module file does not name $module_dir/$module_name alone"
}

# --- p11-kit finds the staged module -------------------------------------
home=$work/home
mkdir -p "$home/.config/pkcs11/modules"
# An empty module setting in a user file turns off the system's module of
# that name.
for f in "$config_dir"/*.module /etc/pkcs11/modules/*.module; do
  [ -f "$f" ] && printf 'module:\n' >"$home/.config/pkcs11/modules/$(basename "$f")"
done
# The installed module file, with the staged path in place of the real one.
sed "s|^module: |module: $stage|" "$module_file" >"$home/.config/pkcs11/modules/qrnp11d.module"

token=$work/token
mkdir "$token"
(umask 077 && printf 'install-%s\n' "$RANDOM$RANDOM" >"$work/pin")
"$QRN_KDBTOOL" create "$token/tok.tok" --label installed --pin-file "$work/pin" --kdf-log2n 10 \
  >/dev/null || fail "kdbtool could not create the token file"
label="Installed $RANDOM"
# pkcs11-tool shows the label of initialized tokens only (flag 0x400).
printf 'Label=%s\nKDB=tok.tok\nTokenFlags=0x40D\n' "$label" >"$token/tokeninfo"
[ ${#as_user[@]} -eq 0 ] || chown -R nobody:nogroup "$token"

# The module removes a stray password file in its current directory; the
# clients run in the token directory, which holds none.
client() {
  local env=(HOME="$home" XDG_CONFIG_HOME="$home/.config" VIRARAPKCS11DRIVER_HOME="$token"
    QRN_P11_TOKINFO=tokeninfo)
  if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
    env+=(LD_PRELOAD="$QRN_SANITIZER_PRELOAD"
      ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}")
  fi
  (cd "$token" && timeout 60 "${as_user[@]}" env -u QRN_P11_TOKEN_FILE -u QRN_TRACE_FILE \
    -u QRN_TRACE_LEVEL -u P11_KIT_NO_USER_CONFIG "${env[@]}" "$@")
}

if ! out=$(client p11-kit list-modules 2>&1); then
  printf '%s\n' "$out" >&2
  fail "p11-kit list-modules failed"
fi
# Our block: from "qrnp11d: <path>" to the next module's header line.
ours=$(awk '/^[^ ]/ { mine = ($1 == "qrnp11d:") } mine' <<<"$out")
[ -n "$ours" ] || {
  printf '%s\n' "$out" >&2
  fail "p11-kit list-modules does not list qrnp11d"
}
grep -qxF "qrnp11d: $staged_module" <<<"$ours" \
  || fail "p11-kit loads qrnp11d from elsewhere: $(head -n1 <<<"$ours")"
grep -Eq '^ +library-description: VIRARA PKCS11 Driver$' <<<"$ours" || {
  printf '%s\n' "$ours" >&2
  fail "p11-kit does not show the module's description"
}
grep -Eq "^ +token: $label\$" <<<"$ours" || {
  printf '%s\n' "$ours" >&2
  fail "p11-kit does not show the token \"$label\""
}

if ! out=$(client pkcs11-tool --module "$proxy" --list-token-slots 2>&1); then
  printf '%s\n' "$out" >&2
  fail "pkcs11-tool on p11-kit's proxy failed"
fi
grep -qxF "  token label        : $label" <<<"$out" || {
  printf '%s\n' "$out" >&2
  fail "p11-kit's proxy does not offer the token \"$label\""
}

if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
  echo "install: p11tool left out under the sanitizer runtime"
  echo "install: ok"
  exit 0
fi
if ! out=$(client p11tool --list-tokens 2>&1); then
  printf '%s\n' "$out" >&2
  fail "p11tool --list-tokens failed"
fi
# The token's block, from its "Token N:" line to the next one.
ours=$(awk -v label="$label" '
  /^Token [0-9]+:/ { if (mine) exit; block = "" }
  { block = block $0 "\n" }
  $0 == "\tLabel: " label { mine = 1 }
  END { if (mine) printf "%s", block }
' <<<"$out")
[ -n "$ours" ] || {
  printf '%s\n' "$out" >&2
  fail "p11tool does not list the token \"$label\""
}
grep -qxF $'\tModule: '"$staged_module" <<<"$ours" || {
  printf '%s\n' "$ours" >&2
  fail "p11tool lists the token from another module"
}

echo "install: ok"
