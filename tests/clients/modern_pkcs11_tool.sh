#!/usr/bin/env bash
# OpenSC's pkcs11-tool on a modern slot (Profile=modern, the profile's own
# token flags): its self test, the mechanism list with real key sizes, EC
# public keys read back as SubjectPublicKeyInfo, an EC private key written
# from an openssl key, SHA-2 and PSS RSA signatures, raw ECDSA, OAEP
# decryption, on-token verification and ECDH with a token key (--derive);
# an Ed25519 key pair generated on the token whose EdDSA signature openssl
# verifies (pkcs11-tool --sign -m EDDSA); key wrapping with --wrap and
# --unwrap: AES key wrap (RFC 3394) byte for byte as openssl wraps, and RSA
# PKCS #1 v1.5 both ways; openssl checks every result. Then the same token on
# a classic slot, to show that it still behaves as before.
#
# Debian 12's pkcs11-tool (OpenSC 0.23) has --wrap, --unwrap and the EDDSA
# mechanism; it names the Ed25519 key type EC:edwards25519 (its help says
# EC:ed25519, which it refuses) and writes an EdDSA public key it reads back
# as PEM. A pkcs11-tool without them skips those parts (the script then
# exits 77 after the others).
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into pkcs11-tool.
# Exit 77: pkcs11-tool, openssl or xxd missing.
set -euo pipefail

name=modern_pkcs11_tool
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need pkcs11-tool openssl xxd
need_paths module kdbtool
enter_work_dir
umask 077
make_token modern >/dev/null
use_tokeninfo modern
p11_timeout=300


printf 'Data signed on a modern slot.\n' >data
printf 'Other data.\n' >other
openssl dgst -sha256 -binary data >data.sha256
openssl dgst -sha256 -binary other >other.sha256

# ---- key pairs generated on the token (every part uses them) ----------------
run "RSA key-pair generation" p11_login --keypairgen --key-type rsa:2048 --label p11-rsa
run "EC key-pair generation" p11_login --keypairgen --key-type EC:prime256v1 --label p11-ec
run "object list" p11_login -O --type pubkey
rsa_id=$(field_of p11-rsa ID)
ec_id=$(field_of p11-ec ID)
ec_point=$(field_of p11-ec EC_POINT)
if [ -z "$rsa_id" ] || [ -z "$ec_id" ]; then fail "generated keys missing from: $out"; fi

# ---- token flags and random numbers without a login ------------------------
flags_part() {
    p11_run "token information" -L
    expect_in "token flags" '^ +token flags +:.*token initialized'
    p11_run "random generation without login" --generate-random 32 -o random.bin
    [ "$(wc -c <random.bin)" -eq 32 ] || fail "random generation without login: expected 32 bytes"
    echo "$name: token initialized by default, random numbers without login"
}
part "token flags and random numbers" flags_part

# ---- mechanisms with their key sizes --------------------------------------
mechanisms_part() {
  p11_run "mechanism list" -M
  mechanisms=$out
  if grep -n 'keySize={-1,-1}' <<<"$mechanisms" >&2; then
    fail "mechanism list: key sizes read as all bits set"
  fi
  # NAME MIN-AT-MOST MAX-AT-LEAST OPERATION: the row of NAME offers OPERATION
  # and its key sizes cover MIN-AT-MOST..MAX-AT-LEAST.
  while read -r mech low high operation; do
    row=$(grep -E "^ +$mech, " <<<"$mechanisms") || {
      printf '%s\n' "$mechanisms" >&2
      fail "mechanism list: no $mech"
    }
    [[ $row =~ keySize=\{([0-9]+),([0-9]+)\} ]] || fail "mechanism list: no key sizes in: $row"
    if [ "${BASH_REMATCH[1]}" -gt "$low" ] || [ "${BASH_REMATCH[2]}" -lt "$high" ]; then
      fail "mechanism list: $mech sizes ${BASH_REMATCH[1]}..${BASH_REMATCH[2]} do not cover $low..$high"
    fi
    grep -q "$operation" <<<"$row" || fail "mechanism list: $mech without $operation: $row"
  done <<'EOF'
  RSA-PKCS-KEY-PAIR-GEN 1024 4096 generate_key_pair
  ECDSA-KEY-PAIR-GEN 256 521 generate_key_pair
  RSA-PKCS 1024 4096 sign
  RSA-X-509 1024 4096 decrypt
  SHA256-RSA-PKCS 1024 4096 verify
  RSA-PKCS-PSS 1024 4096 verify
  SHA256-RSA-PKCS-PSS 1024 4096 sign
  RSA-PKCS-OAEP 1024 4096 decrypt
  ECDSA 256 521 verify
EOF
  echo "$name: mechanism list with real key sizes"
}
part "mechanism list" mechanisms_part

# ---- the self test --------------------------------------------------------
# pkcs11-tool warns about CKA_ALWAYS_AUTHENTICATE, which a 2.0 token does not
# know (CKR_ATTRIBUTE_TYPE_INVALID is its right answer); nothing else may
# fail.
self_test_part() {
  run "self test" p11_login --test
  if grep -E 'ERR|[Ff]ailed' <<<"$out" | grep -v 'C_GetAttributeValue(ALWAYS_AUTHENTICATE) failed' >&2
  then
    printf '%s\n' "$out" >&2
    fail "self test: errors reported"
  fi
  expect_in "self test" '^No errors$'
  echo "$name: self test without errors"
}
part "self test" self_test_part

# ---- public keys read back ------------------------------------------------
# RSA keys always could be read; EC keys need the OCTET STRING point.
public_keys_part() {
  # The point is the DER OCTET STRING of the uncompressed P-256 point.
  [[ $ec_point =~ ^044104[0-9a-f]{128}$ ]] ||
    fail "EC point $ec_point is not the DER OCTET STRING of an uncompressed P-256 point"
  run "RSA public key" p11_login --read-object --type pubkey --id "$rsa_id" -o rsa.pub.der
  run "RSA public key parse" openssl pkey -pubin -inform DER -in rsa.pub.der -noout -text
  expect_in "RSA public key" 'Public-Key: \(2048 bit\)'
  if [ -z "${QRN_SANITIZER_PRELOAD:-}" ]; then
    run "EC public key" p11_login --read-object --type pubkey --id "$ec_id" -o ec.pub.der
  else
    # Debian 12's pkcs11-tool reads memory it has freed itself while it turns
    # an EC point into a key (EVP_PKEY_fromdata after a free of its own),
    # which the sanitizer runtime preloaded into it stops. Under the
    # sanitizers the SubjectPublicKeyInfo is built from the token's point.
    echo "$name: sanitizers: EC --read-object left to the plain build (pkcs11-tool's own use-after-free)"
    cat >ec.pub.cnf <<EOF
asn1 = SEQUENCE:spki
[spki]
algorithm = SEQUENCE:algorithm
key = FORMAT:HEX,BITSTRING:${ec_point#0441}
[algorithm]
type = OID:id-ecPublicKey
curve = OID:prime256v1
EOF
    run "EC public key from the point" openssl asn1parse -genconf ec.pub.cnf -out ec.pub.der -noout
  fi
  run "EC public key parse" openssl pkey -pubin -inform DER -in ec.pub.der -noout -text
  expect_in "EC public key curve" 'NIST CURVE: P-256|ASN1 OID: prime256v1'
  # openssl's point must be the one inside the token's OCTET STRING.
  openssl_point=$(sed -n '/^pub:/,/^[A-Z]/p' <<<"$out" | grep '^ ' | tr -d ' :\n')
  [ "$openssl_point" = "${ec_point#0441}" ] ||
    fail "openssl reads point $openssl_point from the SubjectPublicKeyInfo, the token has $ec_point"
  echo "$name: EC public key read back, openssl parses the same point"
}
part "public keys read back" public_keys_part

# ---- signatures: the token signs, openssl and the token verify --------------
# MECHANISM KEY INPUT OPTIONS DGST-OPTION...: the token signs INPUT (data, or
# its SHA-256 for the mechanisms that take a digest) with pkcs11-tool
# OPTIONS; openssl dgst DGST-OPTIONS checks the signature over data (and
# refuses it over other), and so does the token's own verification.
sign_case() {
  local mech=$1 id=$2 input=$3 options=$4
  shift 4
  local sig="sig-$mech" other_input=other
  [ "$input" = data.sha256 ] && other_input=other.sha256
  # shellcheck disable=SC2086  # options: words or nothing
  run "$mech signature" p11_login --sign -m "$mech" --id "$id" $options -i "$input" -o "$sig"
  expect_verified "$mech signature checked by openssl" \
    openssl dgst "$@" -signature "$sig" data
  expect_refused "$mech signature over other data, openssl" \
    openssl dgst "$@" -signature "$sig" other
  # shellcheck disable=SC2086
  run "$mech verification on the token" p11_login --verify -m "$mech" --id "$id" $options \
    -i "$input" --signature-file "$sig"
  expect_in "$mech verification on the token" '^Signature is valid'
  # shellcheck disable=SC2086
  out=$(p11_login --verify -m "$mech" --id "$id" $options -i "$other_input" \
    --signature-file "$sig" 2>&1) || true
  expect_in "$mech verification of other data on the token" '^Invalid signature'
  echo "$name: $mech signs, openssl and the token verify"
}

rsa_key=(-verify rsa.pub.der -keyform DER)
pss=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto)
# The RSA signatures are checked against the key read back: the public-key
# part must have written it (the RSA key is read back on every profile).
[ -f rsa.pub.der ] ||
  p11_login --read-object --type pubkey --id "$rsa_id" -o rsa.pub.der >/dev/null 2>&1 || true
for mech in SHA256-RSA-PKCS SHA512-RSA-PKCS; do
  part "$mech" sign_case "$mech" "$rsa_id" data "" "-${mech%%-*}" "${rsa_key[@]}"
done
part RSA-PKCS-PSS sign_case RSA-PKCS-PSS "$rsa_id" data.sha256 \
  "--hash-algorithm SHA256 --mgf MGF1-SHA256" -sha256 "${rsa_key[@]}" "${pss[@]}"
part SHA256-RSA-PKCS-PSS sign_case SHA256-RSA-PKCS-PSS "$rsa_id" data "--mgf MGF1-SHA256" \
  -sha256 "${rsa_key[@]}" "${pss[@]}"
part ECDSA sign_case ECDSA "$ec_id" data.sha256 "--signature-format openssl" \
  -sha256 -verify ec.pub.der -keyform DER

# ---- OAEP: openssl encrypts, the token decrypts -----------------------------
oaep_part() {
  printf 'A secret for the token.' >secret
  # The hash as pkcs11-tool and openssl name it: SHA-1 (OAEP's default) and
  # SHA-256, for the digest and MGF1 alike.
  local hash md
  while read -r hash md; do
    run "OAEP-$md encryption" openssl pkeyutl -encrypt -pubin -inkey rsa.pub.der -keyform DER \
      -pkeyopt rsa_padding_mode:oaep -pkeyopt "rsa_oaep_md:$md" -pkeyopt "rsa_mgf1_md:$md" \
      -in secret -out "secret.$md"
    run "OAEP-$md decryption" p11_login --decrypt -m RSA-PKCS-OAEP --hash-algorithm "$hash" \
      --mgf "MGF1-${hash/-/}" --id "$rsa_id" -i "secret.$md" -o "secret.$md.out"
    cmp -s secret "secret.$md.out" || fail "OAEP-$md: the token decrypted other bytes"
  done <<'EOF'
SHA-1 sha1
SHA256 sha256
EOF
  echo "$name: RSA-PKCS-OAEP (SHA-1, SHA-256) decrypts what openssl encrypted"
}
part RSA-PKCS-OAEP oaep_part

# ---- an EC private key written from openssl's key --------------------------
write_ec_part() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out written.pem 2>/dev/null ||
    fail "openssl could not make an EC key"
  openssl ec -in written.pem -outform DER -out written.der 2>/dev/null
  openssl pkey -in written.pem -pubout -out written.pub.pem
  run "EC private key written" p11_login --write-object written.der --type privkey --id 77 \
    --label written-ec
  run "object list" p11_login -O --type privkey
  written_id=$(field_of written-ec ID)
  [ -n "$written_id" ] || fail "the written EC key is not on the token: $out"
  run "ECDSA with the written key" p11_login --sign -m ECDSA --id "$written_id" \
    --signature-format openssl -i data.sha256 -o written.sig
  expect_verified "ECDSA with the written key, checked by openssl" \
    openssl dgst -sha256 -verify written.pub.pem -signature written.sig data
  echo "$name: EC private key written from openssl's DER signs with ECDSA"
}
part "EC private key written" write_ec_part

# ---- ECDH with a token key --------------------------------------------------
derive_part() {
  run "EC key pair that may derive" p11_login --keypairgen --key-type EC:prime256v1 \
    --usage-derive --label p11-ecdh
  run "object list" p11_login -O --type pubkey
  local id
  id=$(field_of p11-ecdh ID)
  [ -n "$id" ] || fail "the deriving EC key is not on the token: $out"
  run "token public key" p11_login --read-object --type pubkey --id "$id" -o ecdh.pub.der
  run "openssl EC key" openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out peer.pem
  run "openssl public key" openssl pkey -in peer.pem -pubout -outform DER -out peer.pub.der
  run "ECDH on the token" p11_login --derive -m ECDH1-DERIVE --id "$id" -i peer.pub.der \
    -o token.secret
  run "ECDH by openssl" openssl pkeyutl -derive -inkey peer.pem -peerkey ecdh.pub.der \
    -peerform DER -out peer.secret
  cmp -s token.secret peer.secret || fail "ECDH: the token's secret is not openssl's"
  echo "$name: ECDH1-DERIVE with a token key gives openssl's shared secret"
}
if [ -z "${QRN_SANITIZER_PRELOAD:-}" ]; then
  part "ECDH" derive_part
else
  # pkcs11-tool turns EC points into keys through the path that reads its
  # own freed memory (see the EC public keys above).
  echo "$name: sanitizers: ECDH left to the plain build (pkcs11-tool's own use-after-free)"
fi

# ---- Ed25519: the token signs, openssl verifies -------------------------------
eddsa_part() {
  run "Ed25519 key-pair generation" p11_login --keypairgen --key-type EC:edwards25519 \
    --label p11-ed25519
  run "object list" p11_login -O --type pubkey
  local id point
  id=$(field_of p11-ed25519 ID)
  point=$(field_of p11-ed25519 EC_POINT)
  [ -n "$id" ] || fail "the Ed25519 key is not on the token: $out"
  # The DER OCTET STRING of the 32-byte public key.
  [[ $point =~ ^0420[0-9a-f]{64}$ ]] || fail "Ed25519 point $point is no OCTET STRING of 32 bytes"
  # The SubjectPublicKeyInfo of that key (RFC 8410), made here from the point.
  printf '302a300506032b6570032100%s' "${point#0420}" | xxd -r -p >ed25519.pub.der
  run "Ed25519 public key parse" openssl pkey -pubin -inform DER -in ed25519.pub.der -noout -text
  expect_in "Ed25519 public key" '^ED25519 Public-Key:'
  if [ -z "${QRN_SANITIZER_PRELOAD:-}" ]; then
    # pkcs11-tool's own reading of it (PEM), the same key.
    run "Ed25519 public key read back" p11_login --read-object --type pubkey --id "$id" \
      -o ed25519.read.pem
    run "Ed25519 public key read back, parse" openssl pkey -pubin -in ed25519.read.pem \
      -outform DER -out ed25519.read.der
    cmp -s ed25519.read.der ed25519.pub.der ||
      fail "pkcs11-tool reads back another Ed25519 public key than the token's point"
  fi
  run "EdDSA signature" p11_login --sign -m EDDSA --id "$id" -i data -o ed25519.sig
  [ "$(wc -c <ed25519.sig)" -eq 64 ] || fail "EdDSA: the signature is not 64 bytes"
  expect_verified "EdDSA signature checked by openssl" \
    openssl pkeyutl -verify -pubin -inkey ed25519.pub.der -keyform DER -rawin -in data \
    -sigfile ed25519.sig
  expect_refused "EdDSA signature over other data, openssl" \
    openssl pkeyutl -verify -pubin -inkey ed25519.pub.der -keyform DER -rawin -in other \
    -sigfile ed25519.sig
  run "EdDSA verification on the token" p11_login --verify -m EDDSA --id "$id" -i data \
    --signature-file ed25519.sig
  expect_in "EdDSA verification on the token" '^Signature is valid'
  echo "$name: Ed25519 key pair generated on the token signs with EDDSA, openssl verifies"
}
# pkcs11-tool knows the mechanism by name, or refuses the option.
if p11 -M -m EDDSA >/dev/null 2>&1; then
  part "Ed25519" eddsa_part
else
  skipped+=("Ed25519 (this pkcs11-tool has no EDDSA mechanism)")
fi

# ---- key wrapping: --wrap and --unwrap ----------------------------------------
# The key to wrap and the key-encryption key are written with values made
# here, so that openssl can wrap the same key with the same key; every key
# unwrapped on the token is read back and compared with the original.
unwrapped_is() {
  local what=$1 id=$2
  run "$what read back" p11_login --read-object --type secrkey --id "$id" -o "unwrapped-$id"
  cmp -s "unwrapped-$id" wrap.aes || fail "$what: the token unwrapped other key bytes"
}
wrap_part() {
  openssl rand 16 >wrap.aes
  openssl rand 32 >wrap.kek
  run "AES key written" p11_login --write-object wrap.aes --type secrkey --key-type AES:16 \
    --id 5701 --label p11-wrapped --extractable
  run "key-encryption key written" p11_login --write-object wrap.kek --type secrkey \
    --key-type AES:32 --id 5702 --label p11-kek
  run "AES key wrap on the token" p11_login --wrap -m AES-KEY-WRAP --id 5702 \
    --application-id 5701 -o wrapped.token
  run "AES key wrap by openssl" openssl enc -id-aes256-wrap -K "$(xxd -p -c 64 wrap.kek)" \
    -iv A6A6A6A6A6A6A6A6 -in wrap.aes -out wrapped.openssl
  cmp -s wrapped.token wrapped.openssl ||
    fail "AES-KEY-WRAP: the token's blob is not the one openssl makes (RFC 3394)"
  run "AES key unwrap on the token" p11_login --unwrap -m AES-KEY-WRAP --id 5702 \
    -i wrapped.openssl --key-type AES:16 --application-id 5703 \
    --application-label p11-unwrapped-aes --extractable
  unwrapped_is "the key unwrapped from openssl's blob" 5703

  # RSA PKCS #1 v1.5: openssl encrypts under the token's public key, the
  # token unwraps with the private one; the token wraps, and unwraps its own.
  run "RSA wrapping key pair" p11_login --keypairgen --key-type rsa:2048 --usage-wrap \
    --label p11-rsa-wrap
  run "object list" p11_login -O --type pubkey
  local id
  id=$(field_of p11-rsa-wrap ID)
  [ -n "$id" ] || fail "the RSA wrapping key is not on the token: $out"
  run "RSA wrapping public key" p11_login --read-object --type pubkey --id "$id" \
    -o rsa-wrap.pub.der
  run "RSA wrap by openssl" openssl pkeyutl -encrypt -pubin -inkey rsa-wrap.pub.der \
    -keyform DER -in wrap.aes -out wrapped.rsa.openssl
  run "RSA unwrap on the token" p11_login --unwrap -m RSA-PKCS --id "$id" \
    -i wrapped.rsa.openssl --key-type AES:16 --application-id 5704 \
    --application-label p11-unwrapped-rsa --extractable
  unwrapped_is "the key unwrapped from openssl's RSA blob" 5704
  run "RSA wrap on the token" p11_login --wrap -m RSA-PKCS --id "$id" --application-id 5701 \
    -o wrapped.rsa.token
  run "RSA unwrap of the token's blob" p11_login --unwrap -m RSA-PKCS --id "$id" \
    -i wrapped.rsa.token --key-type AES:16 --application-id 5705 \
    --application-label p11-rewrapped-rsa --extractable
  unwrapped_is "the key the token wrapped and unwrapped by RSA" 5705
  echo "$name: --wrap and --unwrap: AES-KEY-WRAP as openssl wraps, RSA-PKCS both ways"
}
wrap_options=$(pkcs11-tool --help 2>&1 || true)
if grep -q -- '--unwrap' <<<"$wrap_options" && grep -q -- '--wrap' <<<"$wrap_options"; then
  part "key wrapping" wrap_part
else
  skipped+=("key wrapping (this pkcs11-tool has no --wrap and --unwrap)")
fi

# ---- the same token on a classic slot ---------------------------------------
classic_part() {
  write_tokeninfo tokeninfo classic
  p11_run "classic mechanism list" -M
  expect_in "classic key sizes" '^ +RSA-PKCS, keySize=\{-1,-1\}'
  if grep -Eq '^ +(SHA256-RSA-PKCS|RSA-PKCS-PSS|RSA-PKCS-OAEP|ECDSA), ' <<<"$out"; then
    printf '%s\n' "$out" >&2
    fail "the classic slot lists a mechanism only the modern profile has"
  fi
  run "classic signature" p11_login --sign -m SHA1-RSA-PKCS --id "$rsa_id" -i data -o classic.sig
  out=$(p11_login --verify -m SHA1-RSA-PKCS --id "$rsa_id" -i data --signature-file classic.sig \
    2>&1) || true
  expect_in "classic verification" 'C_VerifyInit.*CKR_FUNCTION_NOT_SUPPORTED'
  echo "$name: classic slot: no new mechanisms, no key sizes, no verification"
}
part "classic slot" classic_part

finish_parts
