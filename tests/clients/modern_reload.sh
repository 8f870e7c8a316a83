#!/usr/bin/env bash
# A modern slot across real closes and reopens: every step below is a client
# process of its own, so each check reads what an earlier process saved.
#   setup      pkcs11-tool generates an RSA key (ID 01, rsa01) and an EC key
#              (ID 02) and writes an openssl certificate and then,
#              separately, its private key (both ID 03, pair03);
#   reload     a new process signs with each generated key; openssl verifies
#              against the public keys pkcs11-tool reads without a login;
#   one item   a logged-in listing has one certificate, one private and one
#              public key with ID 03 and label pair03, and still one private
#              key after that key is written a second time; the written key
#              signs for the certificate's public key;
#   ssh        ssh-keygen -D, without a PIN, lists exactly the token's three
#              public keys;
#   gnutls     p11tool --list-all, without a login, lists the certificate and
#              no private key, and --export gives openssl's certificate;
#   nss        certutil -L -h all, without a password, lists the token's
#              certificate, and certutil -L -n gives openssl's certificate;
#   writes     pkcs11-tool's writes without a login (a certificate, a key, a
#              key pair, a deletion, a new ID) answer CKR_USER_NOT_LOGGED_IN
#              and change nothing;
#   classic    the same token file on a classic slot shows no object before
#              the login, and all of them after it.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into every client.
# Exit 77: pkcs11-tool or openssl missing (every part reads what pkcs11-tool
# wrote), or a part's own client missing and no part failed.
set -euo pipefail

name=modern_reload
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need pkcs11-tool openssl
need_paths module kdbtool
enter_work_dir
umask 077
make_token reload >/dev/null
use_tokeninfo modern
p11_timeout=300

printf 'Data signed after a reload.\n' >data
printf 'Other data.\n' >other

# The objects of pkcs11-tool -O output in $out, "KIND LABEL ID" a line
# (KIND: cert, privkey, pubkey, data; "-" for a missing label or ID).
objects() {
  awk '
    function flush() { if (kind != "") print kind, label, id }
    /^Certificate Object/ { flush(); kind = "cert"; label = id = "-"; next }
    /^Private Key Object/ { flush(); kind = "privkey"; label = id = "-"; next }
    /^Public Key Object/ { flush(); kind = "pubkey"; label = id = "-"; next }
    /^Data object/ { flush(); kind = "data"; label = id = "-"; next }
    $1 == "label:" { label = $2 }
    $1 == "ID:" { id = $2 }
    END { flush() }
  ' <<<"$out" | sort
}

# ---- the token's content, each step a process of its own ---------------------
run "RSA key-pair generation" p11_login --keypairgen --key-type rsa:2048 --id 01 --label rsa01
run "EC key-pair generation" p11_login --keypairgen --key-type EC:prime256v1 --id 02 --label ec02

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pair.pem 2>/dev/null ||
  fail "openssl could not make an RSA key"
openssl pkey -in pair.pem -outform DER -out pair.key.der
openssl pkey -in pair.pem -pubout -out pair.pub.pem
run "self-signed certificate" openssl req -new -x509 -key pair.pem -subj /CN=pair03 -days 30 \
  -outform DER -out pair.crt.der
run "certificate written" p11_login --write-object pair.crt.der --type cert --id 03 \
  --label pair03
run "its private key written" p11_login --write-object pair.key.der --type privkey --id 03 \
  --label pair03

# The public keys as the token shows them before a login. pkcs11-tool cannot
# read an EC key back under the sanitizers; its point is what it lists.
run "RSA public key read without a login" p11 --read-object --type pubkey --id 01 -o rsa.pub.der
run "public keys listed without a login" p11 -O --type pubkey
ec_point=$(field_of ec02 EC_POINT)
[ -n "$ec_point" ] || fail "the EC public key is not listed without a login: $out"
if [ -z "${QRN_SANITIZER_PRELOAD:-}" ]; then
  run "EC public key read without a login" p11 --read-object --type pubkey --id 02 -o ec.pub.der
  p256_spki "$ec_point" ec.point.der
  cmp -s ec.pub.der ec.point.der || fail "the EC public key read back is not the listed point"
else
  p256_spki "$ec_point" ec.pub.der
fi

# ---- signatures in a new process -------------------------------------------
# ID MECHANISM OPTIONS PUBLIC-KEY: the token signs data with the private key
# of ID; openssl accepts the signature for data and refuses it for other.
sign_case() {
  local id=$1 mech=$2 options=$3 key=$4
  # shellcheck disable=SC2086  # options: words or nothing
  run "$mech signature with key $id after a reload" p11_login --sign --id "$id" -m "$mech" \
    $options -i data -o "sig-$id"
  expect_verified "$mech signature of key $id, checked by openssl" \
    openssl dgst -sha256 -verify "$key" -signature "sig-$id" data
  expect_refused "$mech signature of key $id over other data" \
    openssl dgst -sha256 -verify "$key" -signature "sig-$id" other
  echo "$name: key $id signs with $mech in a new process, openssl verifies"
}
part "RSA key after a reload" sign_case 01 SHA256-RSA-PKCS "" rsa.pub.der
part "EC key after a reload" sign_case 02 ECDSA-SHA256 "--signature-format openssl" ec.pub.der

# ---- a certificate and its key written separately: one item -----------------
# The objects with ID 03, after a login in a new process, are one
# certificate, one private and one public key labelled pair03; the token's
# whole count of private keys catches a copy under another ID or label.
expect_one_pair() {
  local pair
  p11_run --login "objects $1" -O
  pair=$(objects | grep ' 03$' || true)
  [ "$pair" = $'cert pair03 03\nprivkey pair03 03\npubkey pair03 03' ] || {
    printf '%s\n' "$out" >&2
    fail "$1: ID 03 is not one certificate, one private and one public key labelled pair03: $pair"
  }
  [ "$(objects | grep -c '^privkey ')" -eq 3 ] || fail "$1: not three private keys: $(objects)"
}

one_item_part() {
  expect_one_pair "after the writes"
  run "private key written again" p11_login --write-object pair.key.der --type privkey --id 03 \
    --label pair03
  expect_one_pair "after the second write of the private key"

  # The key found by the certificate's ID is the certificate's key.
  run "signature with the written key" p11_login --sign --id 03 -m SHA256-RSA-PKCS -i data \
    -o sig-03
  run "the certificate's public key" openssl x509 -inform DER -in pair.crt.der -noout -pubkey
  printf '%s\n' "$out" >cert.pub.pem
  expect_verified "signature with the written key, checked against the certificate" \
    openssl dgst -sha256 -verify cert.pub.pem -signature sig-03 data
  echo "$name: certificate and private key written apart are one item, a second write adds nothing"
}
part "one item per pair" one_item_part

# ---- OpenSSH without a PIN ---------------------------------------------------
ssh_part() {
  local expected listed der
  for der in rsa.pub.der ec.pub.der; do
    openssl pkey -pubin -inform DER -in "$der" -out "${der%.der}.pem"
  done
  expected=$(for pem in rsa.pub.pem ec.pub.pem pair.pub.pem; do
    ssh-keygen -i -m PKCS8 -f "$pem" | cut -d' ' -f1,2
  done | sort)
  # No PIN on the terminal or anywhere: the keys must be there before a login.
  run "ssh-keygen -D without a PIN" with_module 120 ssh-keygen -D "$module" </dev/null
  listed=$(grep -E '^(ssh-|ecdsa-)' <<<"$out" | cut -d' ' -f1,2 | sort)
  [ "$listed" = "$expected" ] || {
    printf '%s\n' "$out" >&2
    fail "ssh-keygen -D without a PIN does not list exactly the token's three public keys"
  }
  echo "$name: ssh-keygen -D lists the token's RSA and EC keys without a PIN"
}
if have ssh-keygen; then
  part "ssh-keygen -D" ssh_part
else
  skipped+=("ssh-keygen -D (ssh-keygen not installed)")
fi

# ---- GnuTLS without a login ----------------------------------------------
gnutls_part() {
  local token="pkcs11:token=$token_label"
  run "p11tool --list-all without a login" with_module 300 p11tool --provider "$module" \
    --list-all "$token"
  expect_in "p11tool certificate" "^[[:space:]]+URL: pkcs11:.*;id=%03;object=pair03;type=cert\$"
  expect_in "p11tool public key" "^[[:space:]]+URL: pkcs11:.*;id=%01;object=rsa01;type=public\$"
  if grep -E 'type=private' <<<"$out" >&2; then
    fail "p11tool lists private keys without a login"
  fi
  run "p11tool --export without a login" with_module 300 p11tool --provider "$module" \
    --export "$token;object=pair03;type=cert"
  printf '%s\n' "$out" | openssl x509 -outform DER -out gnutls.crt.der ||
    fail "p11tool exported no certificate: $out"
  cmp -s gnutls.crt.der pair.crt.der || fail "p11tool exported another certificate"
  echo "$name: p11tool lists and exports the certificate without a login"
}
if have p11tool; then
  part "p11tool" gnutls_part
else
  skipped+=("p11tool (p11tool not installed)")
fi

# ---- NSS without a password ----------------------------------------------
nss_part() {
  mkdir nssdb
  run "NSS database" certutil -N -d sql:nssdb --empty-password
  run "modutil -add" with_module 120 modutil -dbdir sql:nssdb -add qrn -libfile "$module" -force
  # No password file and no terminal: certutil cannot log in.
  run "certutil -L -h all without a password" with_module 120 certutil -L -h all -d sql:nssdb \
    </dev/null
  expect_in "the token's certificate in NSS" "^$token_label:pair03 +u,u,u\$"
  # A search by nickname logs in first unless the module is marked as
  # showing its certificates without a login (FRIENDLY).
  run "modutil -default FRIENDLY" with_module 120 modutil -dbdir sql:nssdb -default qrn \
    -mechanisms FRIENDLY -force
  with_module 120 certutil -L -d sql:nssdb -n "$token_label:pair03" -r </dev/null >nss.crt.der ||
    fail "certutil -L -n $token_label:pair03 without a password failed"
  cmp -s nss.crt.der pair.crt.der || fail "certutil gave another certificate"
  echo "$name: certutil lists and reads the token's certificate without a password"
}
if have certutil && have modutil; then
  part "NSS" nss_part
else
  skipped+=("NSS (certutil or modutil not installed)")
fi

# ---- writes before the login -------------------------------------------------
# The public objects are readable before a login, the token is not writable:
# each write answers CKR_USER_NOT_LOGGED_IN (the PIN is what opens the key
# database for writing) and leaves the objects as they were.
writes_part() {
  local before write failed=
  p11_run "objects before the writes" -O
  before=$(objects)
  while read -r write; do
    # shellcheck disable=SC2086  # write: words
    if out=$(p11 $write 2>&1); then
      echo "$name: pkcs11-tool $write succeeded without a login" >&2
      failed=1
    elif ! grep -q 'rv = CKR_USER_NOT_LOGGED_IN' <<<"$out"; then
      echo "$name: pkcs11-tool $write without a login: $(grep 'rv =' <<<"$out")" >&2
      failed=1
    fi
  done <<'EOF'
--write-object pair.crt.der --type cert --id 09 --label nologin
--write-object pair.key.der --type privkey --id 09 --label nologin
--keypairgen --key-type EC:prime256v1 --id 09 --label nologin
--delete-object --type cert --id 03
--type cert --id 03 --set-id 09
EOF
  p11_run "objects after the writes" -O
  [ "$(objects)" = "$before" ] || fail "writes without a login changed the objects: $(objects)"
  [ -z "$failed" ] || fail "writes without a login do not all answer CKR_USER_NOT_LOGGED_IN"
  echo "$name: every write before the login answers CKR_USER_NOT_LOGGED_IN, nothing changes"
}
part "writes before the login" writes_part

# ---- the same file on a classic slot ---------------------------------------
classic_part() {
  write_tokeninfo tokeninfo classic
  p11_run "classic listing without a login" -O
  [ -z "$(objects)" ] || fail "the classic slot shows objects before a login: $(objects)"
  # A classic slot gives each item its own CKA_ID: kinds and labels only.
  p11_run --login "classic listing" -O
  [ "$(objects | cut -d' ' -f1,2 | tr '\n' ' ')" = \
    "cert pair03 privkey ec02 privkey pair03 privkey rsa01 pubkey ec02 pubkey pair03 pubkey rsa01 " ] ||
    fail "the classic slot does not show the token's objects after the login: $(objects)"
  echo "$name: classic slot: nothing before the login, every object after it"
}
part "classic slot" classic_part

finish_parts
