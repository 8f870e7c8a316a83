#!/usr/bin/env bash
# NSS on a modern slot: modutil adds the module to a fresh NSS database,
# certutil -R makes certificate requests signed by token keys (imported by
# kdbtool, chosen by their key identifier), and openssl req -verify checks
# each request's self-signature; the request's public key must be the
# imported key's. The EC request is the one that needs the modern slot (NSS
# signs EC keys with CKM_ECDSA); on a classic slot it still fails.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into modutil and certutil.
# Exit 77: modutil, certutil (libnss3-tools) or openssl missing.
set -euo pipefail

name=modern_nss
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need modutil certutil openssl
need_paths module kdbtool
enter_work_dir
umask 077
make_token nss >/dev/null
use_tokeninfo modern

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out nss-ec.pem 2>/dev/null ||
  fail "openssl could not make an EC key"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out nss-rsa.pem 2>/dev/null ||
  fail "openssl could not make an RSA key"
for kind in ec rsa; do
  import_key "nss-$kind.pem" "nss-$kind"
  openssl pkey -in "nss-$kind.pem" -pubout -out "nss-$kind.pub.pem"
done

mkdir nssdb
run "NSS database" certutil -N -d sql:nssdb --empty-password
run "modutil -add" with_module 120 modutil -dbdir sql:nssdb -add qrn -libfile "$module" -force
run "modutil -list" with_module 120 modutil -dbdir sql:nssdb -list qrn
expect_in "the module's token in NSS" "Token Name: $token_label +\$"
# certutil reads the token's PIN from a password file.
cp pin nss.pw

# KIND: a request signed by the token key nss-KIND.
request_case() {
  local kind=$1 id
  id=$(key_id "nss-$kind")
  [ -n "$id" ] || fail "no key identifier for nss-$kind"
  run "$kind certificate request" with_module 120 certutil -R -d sql:nssdb -h "$token_label" \
    -f nss.pw -k "$id" -s "CN=NSS $kind request" -Z SHA256 -a -o "$kind.req"
  run "$kind request self-signature" openssl req -in "$kind.req" -verify -noout
  expect_in "$kind request self-signature" 'verify OK'
  openssl req -in "$kind.req" -noout -pubkey >"$kind.req.pub.pem"
  cmp -s "$kind.req.pub.pem" "nss-$kind.pub.pem" ||
    fail "$kind: the request's public key is not the token key nss-$kind"
  echo "$name: certutil -R signed a request with the token's $kind key, openssl verifies it"
}
part "EC request" request_case ec
part "RSA request" request_case rsa

classic_part() {
  write_tokeninfo tokeninfo classic
  if out=$(with_module 120 certutil -R -d sql:nssdb -h "$token_label" -f nss.pw \
    -k "$(key_id nss-ec)" -s "CN=classic" -Z SHA256 -a -o classic.req 2>&1); then
    fail "NSS signed a request with the EC key on a classic slot"
  fi
  # NSS found the key; the token has no CKM_ECDSA.
  expect_in "classic EC request" 'signing of data failed'
  echo "$name: classic slot: NSS cannot sign with the EC key, as before"
}
part "classic slot" classic_part

finish_parts
