#!/usr/bin/env bash
# OpenSC's pkcs11-tool drives the module as an ordinary application would:
# library and slot information, the mechanism list, and a login followed by
# random generation on a token file made by kdbtool.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into pkcs11-tool so that a
# sanitizer-built module can be loaded into it. Exit 77: pkcs11-tool missing.
set -euo pipefail

name=pkcs11_tool
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need pkcs11-tool
need_paths module kdbtool
enter_work_dir
make_token demo
use_default_slot

expect() {
  local what=$1 pattern=$2
  grep -Eq -- "$pattern" <<<"$out" || {
    printf '%s\n' "$out" >&2
    fail "$what: no line matching /$pattern/"
  }
}

p11_run "library information" -I
expect "Cryptoki version" '^Cryptoki version 2\.0$'
expect "library description" '^Library +VIRARA PKCS11 Driver'

p11_run "slot list" -L
[ "$(grep -c '^Slot ' <<<"$out")" -eq 1 ] || {
  printf '%s\n' "$out" >&2
  fail "slot list: expected exactly one slot"
}
expect "slot description" '^Slot 0 \(0x[0-9a-f]+\): Default Slot'

# Before any login the token reports its configured label; the key
# database's label is only known once the database has been opened.
p11_run "token information" -L -v
expect "token label before login" 'token label +: RerivaveZadadezar$'

p11_run "mechanism list" -M
expect "SHA256 digest" '^ +SHA256, .*digest'
expect "AES-CBC" '^ +AES-CBC, .*encrypt'

p11_run "login and random generation" --login --pin env:QRN_TEST_PIN \
  --generate-random 16 -o random.bin
[ "$(wc -c <random.bin)" -eq 16 ] || fail "random generation: expected 16 bytes"
# A second process must draw different bytes (a generator seeded the same
# way in every process would repeat itself).
p11_run "second random generation" --login --pin env:QRN_TEST_PIN \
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
