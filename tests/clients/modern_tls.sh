#!/usr/bin/env bash
# OpenSSL's pkcs11 engine (libp11) on a modern slot, with an RSA and an EC
# key imported by kdbtool:
#   req        openssl req -x509 signs a self-signed certificate with each
#              token key; openssl verifies it, and its public key is the
#              imported key's;
#   TLS 1.3    openssl s_server serves on loopback with the token key and
#              that certificate (RSA: RSA-PSS signatures; EC: ECDSA);
#              s_client -verify_return_error completes the handshake
#              against the certificate;
#   classic    on a classic slot the engine cannot sign with the EC key.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into the openssl processes
# that load the module. Exit 77: openssl, python3 (for a free port) or the
# engine (libengine-pkcs11-openssl) missing.
set -euo pipefail

name=modern_tls
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need openssl python3
need_paths module kdbtool
enginesdir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
[ -f "${enginesdir:-/nonexistent}/pkcs11.so" ] ||
  skip "no pkcs11.so in ENGINESDIR \"$enginesdir\" (libengine-pkcs11-openssl)"

enter_work_dir
server_pid=
kill_at_exit server_pid
umask 077
make_token tls >/dev/null
use_tokeninfo modern

write_engine_conf "$enginesdir/pkcs11.so"
engine_openssl() { with_module 120 env OPENSSL_CONF="$work/engine.cnf" openssl "$@"; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out tls-rsa.pem 2>/dev/null ||
  fail "openssl could not make an RSA key"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out tls-ec.pem 2>/dev/null ||
  fail "openssl could not make an EC key"
for kind in rsa ec; do
  import_key "tls-$kind.pem" "tls-$kind"
  openssl pkey -in "tls-$kind.pem" -pubout -out "tls-$kind.pub.pem"
done

key_url() { printf 'pkcs11:token=%s;object=tls-%s;type=private' "$token_label" "$1"; }

# KIND: a self-signed certificate by the token key, KIND.crt.
req_case() {
  local kind=$1
  run "$kind req -x509" engine_openssl req -new -x509 -engine pkcs11 -keyform engine \
    -key "$(key_url "$kind")" -subj "/CN=localhost" -days 1 -out "$kind.crt"
  run "$kind certificate" openssl verify -CAfile "$kind.crt" "$kind.crt"
  openssl x509 -in "$kind.crt" -noout -pubkey >"$kind.crt.pub.pem"
  cmp -s "$kind.crt.pub.pem" "tls-$kind.pub.pem" ||
    fail "$kind: the certificate's public key is not the token key tls-$kind"
  echo "$name: openssl req -x509 signed with the token's $kind key, the certificate verifies"
}

# KIND: a TLS 1.3 handshake with the token key of KIND behind s_server.
tls_case() {
  local kind=$1 port
  [ -s "$kind.crt" ] || fail "no certificate $kind.crt (req -x509 failed)"
  port=$(free_port)
  # One exec chain (env, timeout, openssl), so that $! ends it; one
  # connection, then the server exits. -www: s_server otherwise reads its
  # standard input and ends the connection at its end of file.
  "${module_env[@]}" OPENSSL_CONF="$work/engine.cnf" timeout 120 openssl s_server \
    -engine pkcs11 -keyform engine -key "$(key_url "$kind")" -cert "$kind.crt" \
    -accept "127.0.0.1:$port" -tls1_3 -naccept 1 -www >"server-$kind.log" 2>&1 </dev/null &
  server_pid=$!
  wait_for "s_server ($kind)" "$server_pid" "server-$kind.log" '^ACCEPT'
  if ! out=$(timeout 60 openssl s_client -connect "127.0.0.1:$port" -tls1_3 \
    -verify_return_error -CAfile "$kind.crt" </dev/null 2>&1); then
    printf '%s\n--- s_server:\n' "$out" >&2
    cat "server-$kind.log" >&2
    fail "$kind TLS 1.3 handshake: s_client failed"
  fi
  expect_in "$kind handshake" '^ *Verify return code: 0 \(ok\)'
  expect_in "$kind protocol" 'TLSv1\.3'
  local rc=0
  wait "$server_pid" || rc=$?
  server_pid=
  [ $rc -eq 0 ] || {
    cat "server-$kind.log" >&2
    fail "s_server ($kind) exited with $rc"
  }
  echo "$name: TLS 1.3 handshake with the token's $kind key verifies"
}

for kind in rsa ec; do
  part "req -x509 ($kind)" req_case "$kind"
  part "TLS 1.3 ($kind)" tls_case "$kind"
done

classic_part() {
  write_tokeninfo tokeninfo classic
  if out=$(engine_openssl req -new -x509 -engine pkcs11 -keyform engine -key "$(key_url ec)" \
    -subj "/CN=classic" -days 1 -out classic.crt 2>&1); then
    fail "the engine signed with the EC key on a classic slot"
  fi
  # The engine found the key; the token has no CKM_ECDSA.
  expect_in "classic EC signature" 'Mechanism invalid'
  echo "$name: classic slot: the engine cannot sign with the EC key, as before"
}
part "classic slot" classic_part

finish_parts
