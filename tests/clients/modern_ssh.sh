#!/usr/bin/env bash
# OpenSSH on a modern slot, with an EC key imported by kdbtool:
#   ssh-keygen -D lists the token's EC public key (it reads CKA_EC_POINT as
#               the OCTET STRING it expects) as the key openssl made;
#   ssh-agent   loads the module (ssh-add -s, the PIN through SSH_ASKPASS),
#               ssh-add -L offers the same EC key, ssh-keygen -Y sign signs
#               through the agent and ssh-keygen -Y verify accepts the
#               signature for that key and refuses it for other data;
#   classic     on a classic slot ssh-keygen -D lists no EC key.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into ssh-keygen and, through
# a wrapper named by SSH_PKCS11_HELPER, into the agent's ssh-pkcs11-helper.
# Exit 77: ssh-agent, ssh-add, ssh-keygen, openssl or python3 (which types
# the PIN for ssh-keygen -D) missing.
set -euo pipefail

name=modern_ssh
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need ssh-agent ssh-add ssh-keygen openssl python3
need_paths module kdbtool
enter_work_dir
agent_pid=
kill_at_exit agent_pid
umask 077
make_token ssh >/dev/null
use_tokeninfo modern

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ssh-ec.pem 2>/dev/null ||
  fail "openssl could not make an EC key"
import_key ssh-ec.pem ssh-ec
run "public key of the imported key" ssh-keygen -y -f ssh-ec.pem
expected_key=$(cut -d' ' -f1,2 <<<"$out")
printf 'Data signed through the agent.\n' >data
printf 'Other data.\n' >other

# The token's ecdsa keys as "TYPE BASE64" lines, from ssh-keygen -D. It
# finds no key before a login (the token file opens with the PIN), then asks
# for the PIN on the terminal: pty_answer types it. ssh-keygen fails when it
# finds no key at all; the caller judges by the keys listed.
token_ec_keys() {
  out=$(pty_answer 'Enter PIN for' "$pin" "$(command -v env)" "${module_env[@]:1}" \
    "$(command -v ssh-keygen)" -D "$module" 2>&1) || true
  printf '%s\n' "$out" >ssh-keygen-D.out
  grep '^ecdsa-' <<<"$out" | cut -d' ' -f1,2 || true
}

list_part() {
  local keys
  keys=$(token_ec_keys)
  [ "$keys" = "$expected_key" ] || {
    cat ssh-keygen-D.out >&2
    fail "ssh-keygen -D does not list the token's EC key as the imported one"
  }
  echo "$name: ssh-keygen -D lists the token's EC key"
}
part "ssh-keygen -D" list_part

agent_part() {
  start_ssh_agent || fail "no ssh-pkcs11-helper to run under the sanitizer preload"

  run "ssh-add -s" env SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=:0 \
    ssh-add -s "$module" </dev/null
  run "ssh-add -L" ssh-add -L
  grep '^ecdsa-' <<<"$out" >agent-ec.pub || fail "the agent offers no EC key: $out"
  [ "$(cut -d' ' -f1,2 agent-ec.pub)" = "$expected_key" ] ||
    fail "the agent's EC key is not the imported one: $out"

  run "ssh-keygen -Y sign" ssh-keygen -Y sign -f agent-ec.pub -n file data
  [ -s data.sig ] || fail "ssh-keygen wrote no signature"
  printf 'tester %s\n' "$expected_key" >allowed_signers
  run "ssh-keygen -Y verify" sh -c \
    'ssh-keygen -Y verify -f allowed_signers -I tester -n file -s data.sig <data'
  expect_in "ssh-keygen -Y verify" '^Good "file" signature for tester'
  expect_refused "ssh-keygen -Y verify over other data" sh -c \
    'ssh-keygen -Y verify -f allowed_signers -I tester -n file -s data.sig <other'
  ssh-add -e "$module" >/dev/null 2>&1 || true
  echo "$name: ssh-agent signs with the token's EC key, ssh-keygen verifies"
}
part "ssh-agent" agent_part

classic_part() {
  write_tokeninfo tokeninfo classic
  local keys
  keys=$(token_ec_keys)
  [ -z "$keys" ] || fail "ssh-keygen -D lists EC keys of a classic slot: $keys"
  # It logged in and found the key, whose BIT STRING point it cannot read.
  out=$(cat ssh-keygen-D.out)
  expect_in "classic ssh-keygen -D" 'd2i_ASN1_OCTET_STRING failed'
  echo "$name: classic slot: ssh-keygen -D lists no EC key, as before"
}
part "classic slot" classic_part

finish_parts
