#!/usr/bin/env bash
# Real clients use the module's cryptography, and openssl checks the results:
#   pkcs11-tool  generates RSA and EC key pairs on the token and signs with
#                SHA1-RSA-PKCS, RSA-PKCS (on a DigestInfo) and ECDSA-SHA256;
#                it also signs with an EC key imported by kdbtool;
#   ssh-agent    loads the token's RSA key through ssh-add -s; ssh-keygen -Y
#                signs through the agent and verifies the signature.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into the programs that load
# the module (pkcs11-tool, and the agent's ssh-pkcs11-helper).
# A part whose client is missing is skipped; exit 77 when any part was
# skipped and none failed.
#
# The module answers CKA_EC_POINT as the DER BIT STRING, which pkcs11-tool
# cannot turn into a public key (--read-object fails for EC keys), so the EC
# public key for openssl is built here from CKA_EC_PARAMS and that BIT STRING,
# or taken from the PEM of an imported key. Key identifiers of token objects
# are those of the key database (SHA-1 of the RSA modulus or of the EC BIT
# STRING), so signing keys are chosen by the identifier read back with -O.
set -euo pipefail

name=crypto_clients
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need_paths module kdbtool
for tool in openssl xxd sha1sum; do
  have "$tool" || skip "$tool not installed" everything
done

enter_work_dir
agent_pid=
kill_at_exit agent_pid
umask 077

make_token crypto >/dev/null
use_tokeninfo

# SHA-1 (hex) of the bytes of a hex string.
sha1_of_hex() { xxd -r -p <<<"$1" | sha1sum | cut -c1-40; }


printf 'Data signed by the token through its real clients.\n' >data
printf 'Other data.\n' >other

# ---- pkcs11-tool ----------------------------------------------------------

pkcs11_tool_part() {
  # RSA: generated on the token, public key read back as DER.
  run "RSA key-pair generation" p11_login --keypairgen --key-type rsa:2048 --label p11-rsa --id 01
  run "object list" p11_login -O --type privkey
  local rsa_id
  rsa_id=$(field_of p11-rsa ID)
  [ -n "$rsa_id" ] || fail "no identifier for the generated RSA key in: $out"
  run "RSA public key" p11_login --read-object --type pubkey --id "$rsa_id" -o rsa.pub.der
  run "RSA modulus" openssl rsa -pubin -inform DER -in rsa.pub.der -noout -modulus
  local modulus=${out#Modulus=}
  [ "$rsa_id" = "$(sha1_of_hex "$modulus")" ] ||
    fail "RSA key identifier $rsa_id is not the SHA-1 of the modulus"

  run "SHA1-RSA-PKCS signature" p11_login --sign --id "$rsa_id" -m SHA1-RSA-PKCS \
    -i data -o rsa-sha1.sig
  expect_verified "SHA1-RSA-PKCS verification" \
    openssl dgst -sha1 -verify rsa.pub.der -keyform DER -signature rsa-sha1.sig data
  expect_refused "SHA1-RSA-PKCS over other data" \
    openssl dgst -sha1 -verify rsa.pub.der -keyform DER -signature rsa-sha1.sig other

  # RSA-PKCS on a SHA-256 DigestInfo, as agents sign (the module has no
  # SHA256-RSA-PKCS).
  { printf '3031300d060960864801650304020105000420' | xxd -r -p
    openssl dgst -sha256 -binary data; } >data.sha256info
  run "RSA-PKCS signature" p11_login --sign --id "$rsa_id" -m RSA-PKCS \
    -i data.sha256info -o rsa-pkcs.sig
  expect_verified "RSA-PKCS verification" \
    openssl dgst -sha256 -verify rsa.pub.der -keyform DER -signature rsa-pkcs.sig data

  # EC: generated on the token; the public key from EC_PARAMS and EC_POINT.
  run "EC key-pair generation" p11_login --keypairgen --key-type EC:prime256v1 --label p11-ec \
    --id 02
  run "object list" p11_login -O --type pubkey
  local ec_id ec_point ec_params
  ec_id=$(field_of p11-ec ID)
  ec_point=$(field_of p11-ec EC_POINT)
  ec_params=$(field_of p11-ec EC_PARAMS)
  if [ -z "$ec_id" ] || [ -z "$ec_point" ]; then
    fail "no identifier or point for the EC key in: $out"
  fi
  [ "$ec_params" = 06082a8648ce3d030107 ] || fail "EC parameters $ec_params are not prime256v1"
  case $ec_point in
    03420004*) ;;
    *) fail "EC point $ec_point is not the DER BIT STRING of an uncompressed P-256 point" ;;
  esac
  [ "$ec_id" = "$(sha1_of_hex "$ec_point")" ] ||
    fail "EC key identifier $ec_id is not the SHA-1 of the point's BIT STRING"
  # SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { ecPublicKey, prime256v1 }, BIT STRING }
  xxd -r -p <<<"3059301306072a8648ce3d0201${ec_params}${ec_point}" >ec.pub.der
  run "ECDSA-SHA256 signature" p11_login --sign --id "$ec_id" -m ECDSA-SHA256 \
    --signature-format openssl -i data -o ec.sig
  expect_verified "ECDSA-SHA256 verification" \
    openssl dgst -sha256 -verify ec.pub.der -keyform DER -signature ec.sig data
  expect_refused "ECDSA-SHA256 over other data" \
    openssl dgst -sha256 -verify ec.pub.der -keyform DER -signature ec.sig other

  # EC: made by openssl, imported by kdbtool; openssl keeps the public key.
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec-import.pem 2>/dev/null ||
    fail "openssl could not make an EC key"
  openssl pkey -in ec-import.pem -pubout -out ec-import.pub.pem
  run "kdbtool import" "$kdbtool" import tok.tok ec-import.pem --label imported-ec \
    --pin-file pin
  run "object list" p11_login -O --type privkey
  local imported_id
  imported_id=$(field_of imported-ec ID)
  [ -n "$imported_id" ] || fail "the imported EC key is not on the token: $out"
  run "ECDSA-SHA384 signature" p11_login --sign --id "$imported_id" -m ECDSA-SHA384 \
    --signature-format openssl -i data -o ec-import.sig
  expect_verified "ECDSA-SHA384 verification" \
    openssl dgst -sha384 -verify ec-import.pub.pem -signature ec-import.sig data
  echo "$name: pkcs11-tool ok"
}

if have pkcs11-tool; then
  pkcs11_tool_part
else
  skipped+=("pkcs11-tool (not installed)")
fi

# ---- ssh-agent --------------------------------------------------------------

ssh_part() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out agent-key.pem 2>/dev/null ||
    fail "openssl could not make an RSA key"
  run "kdbtool import" "$kdbtool" import tok.tok agent-key.pem --label agent-key \
    --pin-file pin
  run "public key of the imported key" ssh-keygen -y -f agent-key.pem
  local expected_key
  expected_key=$(cut -d' ' -f2 <<<"$out")

  start_ssh_agent || {
    skipped+=("ssh-agent (no ssh-pkcs11-helper to run under the sanitizer preload)")
    return
  }

  run "ssh-add -s" env SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
    ssh-add -s "$module" </dev/null
  run "ssh-add -L" ssh-add -L
  grep ' agent-key$' <<<"$out" >agent-key.pub ||
    fail "the agent does not offer the token's key agent-key: $out"
  [ "$(cut -d' ' -f2 agent-key.pub)" = "$expected_key" ] ||
    fail "the agent's key agent-key is not the imported one"

  run "ssh-keygen -Y sign" ssh-keygen -Y sign -f agent-key.pub -n file data
  [ -s data.sig ] || fail "ssh-keygen wrote no signature"
  printf 'tester %s\n' "$(cut -d' ' -f1,2 agent-key.pub)" >allowed_signers
  run "ssh-keygen -Y verify" sh -c \
    'ssh-keygen -Y verify -f allowed_signers -I tester -n file -s data.sig <data'
  grep -q '^Good "file" signature for tester' <<<"$out" || {
    printf '%s\n' "$out" >&2
    fail "ssh-keygen did not verify the agent's signature"
  }
  if out=$(ssh-keygen -Y verify -f allowed_signers -I tester -n file -s data.sig <other 2>&1); then
    fail "ssh-keygen verified the signature over other data"
  fi
  ssh-add -e "$module" >/dev/null 2>&1 || true
  kill "$agent_pid" 2>/dev/null || true
  agent_pid=
  echo "$name: ssh-agent ok"
}

if have ssh-agent && have ssh-add && have ssh-keygen; then
  ssh_part
else
  skipped+=("ssh-agent (ssh-agent, ssh-add or ssh-keygen not installed)")
fi

finish_parts
