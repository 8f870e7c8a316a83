#!/usr/bin/env bash
# OpenSC's pkcs11-tool drives the module as an ordinary application would:
# library and slot information, the mechanism list, and a login followed by
# random generation on a token file made by kdbtool.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into pkcs11-tool so that a
# sanitizer-built module can be loaded into it. Exit 77: pkcs11-tool missing.
set -euo pipefail

fail() {
  echo "pkcs11_tool: FAIL: $*" >&2
  exit 1
}

command -v pkcs11-tool >/dev/null 2>&1 || {
  echo "pkcs11_tool: pkcs11-tool not installed, skipping"
  exit 77
}
: "${QRN_MODULE:?QRN_MODULE must name the module}"
: "${QRN_KDBTOOL:?QRN_KDBTOOL must name kdbtool}"
[ -f "$QRN_MODULE" ] || fail "module $QRN_MODULE not found"
[ -x "$QRN_KDBTOOL" ] || fail "kdbtool $QRN_KDBTOOL not found"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The module removes a stray password file in its current directory; keep
# that confined to the scratch directory.
cd "$work"

pin="demo-$RANDOM$RANDOM"
(umask 077 && printf '%s\n' "$pin" >pin)
"$QRN_KDBTOOL" create tok.tok --label demo --pin-file pin --kdf-log2n 10 \
  || fail "kdbtool could not create the token file"

export VIRARAPKCS11DRIVER_HOME="$work"
export QRN_P11_TOKEN_FILE=tok.tok
export QRN_P11_TOKINFO=no-such-tokeninfo  # one default slot
unset QRN_TRACE_FILE QRN_TRACE_LEVEL

p11() {
  if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
    LD_PRELOAD="$QRN_SANITIZER_PRELOAD" \
      ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
      pkcs11-tool --module "$QRN_MODULE" "$@"
  else
    pkcs11-tool --module "$QRN_MODULE" "$@"
  fi
}

# Runs pkcs11-tool with the given options, keeping its output in $out.
run() {
  local what=$1
  shift
  if ! out=$(p11 "$@" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "pkcs11-tool $* ($what) failed"
  fi
}

expect() {
  local what=$1 pattern=$2
  grep -Eq -- "$pattern" <<<"$out" || {
    printf '%s\n' "$out" >&2
    fail "$what: no line matching /$pattern/"
  }
}

run "library information" -I
expect "Cryptoki version" '^Cryptoki version 2\.0$'
expect "library description" '^Library +VIRARA PKCS11 Driver'

run "slot list" -L
[ "$(grep -c '^Slot ' <<<"$out")" -eq 1 ] || {
  printf '%s\n' "$out" >&2
  fail "slot list: expected exactly one slot"
}
expect "slot description" '^Slot 0 \(0x[0-9a-f]+\): Default Slot'

# Before any login the token reports its configured label; the key
# database's label is only known once the database has been opened.
run "token information" -L -v
expect "token label before login" 'token label +: RerivaveZadadezar$'

run "mechanism list" -M
expect "SHA256 digest" '^ +SHA256, .*digest'
expect "AES-CBC" '^ +AES-CBC, .*encrypt'

# The PIN goes through the environment, not the command line.
export QRN_TEST_PIN="$pin"
run "login and random generation" --login --pin env:QRN_TEST_PIN \
  --generate-random 16 -o random.bin
[ "$(wc -c <random.bin)" -eq 16 ] || fail "random generation: expected 16 bytes"
# A second process must draw different bytes (a generator seeded the same
# way in every process would repeat itself).
run "second random generation" --login --pin env:QRN_TEST_PIN \
  --generate-random 16 -o random2.bin
[ "$(wc -c <random2.bin)" -eq 16 ] || fail "random generation: expected 16 bytes"
if cmp -s random.bin random2.bin; then
  fail "two processes drew the same 16 random bytes"
fi

QRN_TEST_PIN="wrong-$pin"
if out=$(p11 --login --pin env:QRN_TEST_PIN --generate-random 16 -o wrong.bin 2>&1); then
  fail "login with a wrong PIN succeeded"
fi
expect "wrong PIN" 'CKR_PIN_INCORRECT'

echo "pkcs11_tool: ok"
