#!/usr/bin/env bash
# GnuTLS's p11tool on a modern slot: it generates an ECDSA and an RSA key
# pair on the token, then --test-sign signs with each private key and checks
# the signature against the key's parameters and against the public key
# object on the token. On a classic slot the same test of the EC key fails
# (no CKM_ECDSA there, and an EC point p11tool cannot parse).
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into p11tool.
# Exit 77: p11tool missing.
set -euo pipefail

name=modern_gnutls
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need p11tool
need_paths module kdbtool
enter_work_dir
umask 077
make_token gnutls >/dev/null
use_tokeninfo modern
# p11tool takes the PIN from GNUTLS_PIN, off the command line.
export GNUTLS_PIN="$pin"

p11tool_run() {
  local what=$1
  shift
  run "$what" with_module 300 p11tool --provider "$module" "$@"
}

token="pkcs11:token=$token_label"

# ALGORITHM OPTIONS LABEL: generate, then sign and check both ways.
keypair_case() {
  local algorithm=$1 options=$2 label=$3
  # shellcheck disable=SC2086  # options: words
  p11tool_run "$algorithm key-pair generation" --login --generate-privkey "$algorithm" $options \
    --label "$label" --outfile "$label.pub.pem" "$token"
  grep -q 'BEGIN PUBLIC KEY' "$label.pub.pem" || fail "$algorithm: p11tool wrote no public key"
  p11tool_run "$algorithm test signature" --login --test-sign "$token;object=$label;type=private"
  expect_in "$algorithm signature against the key" 'Verifying against private key parameters\.\.\. ok'
  expect_in "$algorithm signature against the token's public key" \
    'Verifying against public key in the token\.\.\. ok'
  echo "$name: p11tool generated $label ($algorithm) and its test signature verifies"
}

part "ECDSA key pair" keypair_case ecdsa "--curve secp256r1" gt-ec
part "RSA key pair" keypair_case rsa "--bits 2048" gt-rsa

classic_part() {
  # An EC key of kdbtool's, so that this part needs nothing of the others.
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out classic-ec.pem 2>/dev/null ||
    fail "openssl could not make an EC key"
  import_key classic-ec.pem classic-ec
  write_tokeninfo tokeninfo classic
  # With the sanitizer runtimes preloaded, p11tool never ends after a
  # failure: at exit libp11-kit's destructor waits for the C library's
  # locale lock (as for any module, SoftHSM2's as well). What it printed
  # before is what counts here, so it gets a short time under them.
  local seconds=300
  [ -n "${QRN_SANITIZER_PRELOAD:-}" ] && seconds=20
  if out=$(with_module "$seconds" p11tool --provider "$module" --login \
    --test-sign "pkcs11:object=classic-ec;type=private" 2>&1) &&
    grep -q 'public key in the token\.\.\. ok' <<<"$out"; then
    fail "the classic slot signs with ECDSA for p11tool: $out"
  fi
  # The BIT STRING point is what p11tool cannot parse.
  expect_in "classic EC test signature" 'Error in DER parsing'
  echo "$name: classic slot: p11tool's EC test signature fails, as before"
}
if have openssl; then
  part "classic slot" classic_part
else
  skipped+=("classic slot (openssl not installed)")
fi

finish_parts
