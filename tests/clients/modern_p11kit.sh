#!/usr/bin/env bash
# A modern slot served by p11-kit server over a unix socket in the work
# directory, and used through p11-kit's client module, as a token on another
# machine is used once the socket is forwarded (ssh -L / -R):
#   direct     pkcs11-tool, loaded with the client module, lists the token
#              and signs with SHA256-RSA-PKCS and ECDSA (keys imported by
#              kdbtool); openssl verifies against the imported keys;
#   forwarded  the same through a second socket that socat relays to the
#              server's, as a forwarded socket is (skipped without socat);
#   classic    a classic slot behind the server has no ECDSA.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into p11-kit server (the
# process that loads the module).
# Exit 77: p11-kit, pkcs11-tool, openssl or the client module missing, or the
# forwarded part skipped and none failed.
set -euo pipefail

name=modern_p11kit
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need p11-kit pkcs11-tool openssl
need_paths module kdbtool
client_module=
for candidate in "$(pkg-config --variable=p11_module_path p11-kit-1 2>/dev/null)/p11-kit-client.so" \
  /usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so /usr/lib64/pkcs11/p11-kit-client.so; do
  if [ -f "$candidate" ]; then
    client_module=$candidate
    break
  fi
done
[ -n "$client_module" ] || skip "p11-kit's client module p11-kit-client.so not found"

enter_work_dir
server_pid=
relay_pid=
kill_at_exit server_pid relay_pid
umask 077
make_token remote >/dev/null
use_tokeninfo modern

import_key_pairs remote
rsa_id=$(key_id remote-rsa)
ec_id=$(key_id remote-ec)
printf 'Data signed through p11-kit.\n' >data
openssl dgst -sha256 -binary data >data.sha256

# The server, in the foreground of its own exec chain so that $! ends it;
# it prints the address its clients take in P11_KIT_SERVER_ADDRESS.
start_server() {
  # The logs of an earlier server go first: the background shell truncates
  # server.out only once it runs, and wait_for would find the old address.
  rm -f "$work/p11kit.sock" server.out server.err
  "${module_env[@]}" timeout 300 p11-kit server --foreground --provider "$module" \
    --name "$work/p11kit.sock" "pkcs11:token=$token_label" >server.out 2>server.err &
  server_pid=$!
  wait_for "p11-kit server" "$server_pid" server.out '^P11_KIT_SERVER_ADDRESS='
  [ -S "$work/p11kit.sock" ] || fail "p11-kit server made no socket: $(cat server.out server.err)"
  address=$(sed -n 's/^P11_KIT_SERVER_ADDRESS=\([^;]*\);.*/\1/p' server.out)
  [ "$address" = "unix:path=$work/p11kit.sock" ] || fail "p11-kit server address $address"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# ADDRESS OPTION...: pkcs11-tool through the client module, to the server
# at ADDRESS.
remote_at() {
  local address=$1
  shift
  P11_KIT_SERVER_ADDRESS=$address timeout 120 pkcs11-tool --module "$client_module" "$@"
}

# ADDRESS WHAT: list the token, sign with both keys, verify with openssl.
sign_through() {
  local address=$1 what=$2
  run "$what: slot list" remote_at "$address" -L
  expect_in "$what: the served token" "token label +: $token_label\$"
  run "$what: SHA256-RSA-PKCS" remote_at "$address" --login --pin env:QRN_TEST_PIN --sign \
    -m SHA256-RSA-PKCS --id "$rsa_id" -i data -o "$what-rsa.sig"
  expect_verified "$what: RSA signature, openssl" \
    openssl dgst -sha256 -verify remote-rsa.pub.pem -signature "$what-rsa.sig" data
  run "$what: ECDSA" remote_at "$address" --login --pin env:QRN_TEST_PIN --sign -m ECDSA \
    --id "$ec_id" --signature-format openssl -i data.sha256 -o "$what-ec.sig"
  expect_verified "$what: ECDSA signature, openssl" \
    openssl dgst -sha256 -verify remote-ec.pub.pem -signature "$what-ec.sig" data
  echo "$name: $what: SHA256-RSA-PKCS and ECDSA through p11-kit verify"
}
start_server
part "through the server's socket" sign_through "$address" direct

forwarded_part() {
  # socat stands in for ssh -L: connections to relay.sock are carried to
  # the server's socket, one relay per connection.
  timeout 300 socat "UNIX-LISTEN:$work/relay.sock,fork,mode=600" \
    "UNIX-CONNECT:$work/p11kit.sock" 2>relay.err &
  relay_pid=$!
  local waited=0
  until [ -S "$work/relay.sock" ]; do
    kill -0 "$relay_pid" 2>/dev/null || fail "socat ended: $(cat relay.err)"
    [ $waited -lt 600 ] || fail "socat made no socket within 60 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  sign_through "unix:path=$work/relay.sock" forwarded
}
if have socat; then
  part "through a relayed socket" forwarded_part
else
  skipped+=("forwarded (socat not installed)")
fi
stop_server

classic_part() {
  write_tokeninfo tokeninfo classic
  start_server
  out=$(remote_at "$address" --login --pin env:QRN_TEST_PIN --sign -m ECDSA --id "$ec_id" \
    -i data.sha256 -o classic.sig 2>&1) && fail "a classic slot signed with CKM_ECDSA: $out"
  expect_in "classic ECDSA through p11-kit" 'CKR_MECHANISM_INVALID'
  stop_server
  echo "$name: classic slot behind p11-kit: no ECDSA, as before"
}
part "classic slot" classic_part

finish_parts
