#!/usr/bin/env bash
# OpenSC's pkcs11-tool with secret keys and data objects on a modern slot,
# each step a process of its own, so every object lives in the token file
# in between: an AES key generated on the token encrypts and decrypts with
# AES-CBC-PAD; an AES key written from known bytes encrypts what openssl
# enc decrypts; a generic secret written from known bytes makes the
# SHA256-HMAC that openssl mac makes; a data object is written and read
# back; the token file lists them all (kdbtool list) without a key's bytes.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into pkcs11-tool.
# Exit 77: pkcs11-tool, openssl or xxd missing.
set -euo pipefail

name=modern_secret_keys
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need pkcs11-tool openssl xxd
need_paths module kdbtool
enter_work_dir
umask 077
make_token secret >/dev/null
use_tokeninfo modern
p11_timeout=120

head -c 1000 /dev/urandom >data
iv=000102030405060708090a0b0c0d0e0f

# ---- an AES key made on the token ------------------------------------------
generated_part() {
  p11_run --login "AES key generation" --keygen --key-type AES:32 --label gen-aes --id a1
  p11_run --login "encryption with the generated key" --encrypt --id a1 -m AES-CBC-PAD \
    --iv "$iv" --input-file data --output-file generated.enc
  p11_run --login "decryption with the generated key" --decrypt --id a1 -m AES-CBC-PAD \
    --iv "$iv" --input-file generated.enc --output-file generated.dec
  cmp -s data generated.dec || fail "the generated key does not decrypt what it encrypted"
  echo "$name: a generated AES-256 key encrypts and decrypts in separate processes"
}
part "generated AES key" generated_part

# ---- an AES key of known bytes, checked by openssl --------------------------
known_aes_part() {
  head -c 32 /dev/urandom >aes.key
  p11_run --login "AES key written" --write-object aes.key --type secrkey --key-type AES:32 \
    --label known-aes --id a2 --usage-decrypt
  p11_run --login "encryption with the written key" --encrypt --id a2 -m AES-CBC-PAD \
    --iv "$iv" --input-file data --output-file known.enc
  openssl enc -d -aes-256-cbc -K "$(xxd -p -c 64 aes.key)" -iv "$iv" -in known.enc \
    -out known.dec || fail "openssl enc does not decrypt the token's AES-CBC-PAD"
  cmp -s data known.dec || fail "openssl enc decrypts the token's AES-CBC-PAD to other bytes"
  openssl enc -aes-256-cbc -K "$(xxd -p -c 64 aes.key)" -iv "$iv" -in data -out openssl.enc
  p11_run --login "decryption of openssl's" --decrypt --id a2 -m AES-CBC-PAD --iv "$iv" \
    --input-file openssl.enc --output-file openssl.dec
  cmp -s data openssl.dec || fail "the token decrypts openssl enc's AES-CBC to other bytes"
  echo "$name: AES-256-CBC-PAD agrees with openssl enc both ways"
}
part "AES key of known bytes" known_aes_part

# ---- an HMAC key, checked by openssl ----------------------------------------
# pkcs11-tool writes no generic secrets: PyKCS11 puts one of known bytes on
# the token, pkcs11-tool signs with it in another process.
hmac_part() {
  head -c 32 /dev/urandom >hmac.key
  cat >write_hmac.py <<'EOF_PY'
import os, sys
import PyKCS11
from PyKCS11 import *
lib = PyKCS11Lib()
lib.load(sys.argv[1])
session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], CKF_SERIAL_SESSION | CKF_RW_SESSION)
session.login(os.environ["QRN_TEST_PIN"])
session.createObject([(CKA_CLASS, CKO_SECRET_KEY), (CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                      (CKA_TOKEN, True), (CKA_LABEL, "known-hmac"), (CKA_ID, b"\xa3"),
                      (CKA_SIGN, True), (CKA_VALUE, open("hmac.key", "rb").read())])
session.logout()
EOF_PY
  run "generic secret written by PyKCS11" "${module_env[@]}" "$python" write_hmac.py "$module"
  p11_run --login "SHA256-HMAC" --sign --id a3 -m SHA256-HMAC --input-file data \
    --output-file token.mac
  openssl mac -digest SHA256 -macopt "hexkey:$(xxd -p -c 64 hmac.key)" -binary -in data \
    -out openssl.mac HMAC || fail "openssl mac failed"
  cmp -s token.mac openssl.mac || fail "the token's SHA256-HMAC differs from openssl mac's"
  p11_run --login "generic secret generation" --keygen --key-type GENERIC:32 --label gen-hmac \
    --id a4
  p11_run --login "SHA256-HMAC with the generated key" --sign --id a4 -m SHA256-HMAC \
    --input-file data --output-file generated.mac
  [ "$(wc -c <generated.mac)" -eq 32 ] || fail "the generated key's HMAC is not 32 bytes"
  echo "$name: SHA256-HMAC agrees with openssl mac"
}
pykcs11_python
if [ -n "$python" ]; then
  part "HMAC key" hmac_part
else
  skipped+=("HMAC key (no python3 imports PyKCS11)")
fi

# ---- a data object ------------------------------------------------------------
data_part() {
  printf 'a note kept on the token\n' >note
  p11_run --login "data object written" --write-object note --type data --label note \
    --application-label qrn-notes
  p11_run --login "data object read" --read-object --type data --label note \
    --output-file note.read
  cmp -s note note.read || fail "the data object reads back as other bytes"
  echo "$name: a data object written and read back"
}
part "data object" data_part

# ---- the token file lists them, never a key's bytes --------------------------
listing_part() {
  run "kdbtool list" "$kdbtool" list tok.tok --pin-file pin
  local labels=(gen-aes known-aes note)
  [ -z "$python" ] || labels+=(known-hmac gen-hmac)
  for label in "${labels[@]}"; do
    expect_in "kdbtool list" "$label"
  done
  for key in aes.key hmac.key; do
    if grep -qi -- "$(xxd -p -c 64 "$key")" <<<"$out"; then
      fail "kdbtool list prints the bytes of $key"
    fi
  done
  echo "$name: kdbtool lists the secret keys and the data object"
}
part "kdbtool list" listing_part

finish_parts
