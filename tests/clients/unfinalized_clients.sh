#!/usr/bin/env bash
# Clients that leave the module to the exit handlers, and processes that
# share one token file:
#   engine      OpenSSL's pkcs11 engine (libp11) signs a self-signed
#               certificate with a token RSA key and never calls C_Finalize;
#               the key must stay in the file, and the file must not change
#               (the engine only logs in and signs);
#   bare        unfinalized_client generates an EC pair and returns from
#               main, directly and under valgrind; the pair must be saved
#               beside the items already there;
#   holder      a PyKCS11 process stays logged in while pkcs11-tool
#               generates a pair; the holder must then see the pair, and
#               its own close and finalize must neither drop the pair nor
#               rewrite the file.
#
# Environment: QRN_MODULE, QRN_KDBTOOL, QRN_UNFINALIZED_CLIENT;
# QRN_SANITIZER_PRELOAD, when set, is preloaded into every program that
# loads the module (valgrind is then left out: it does not run ASan code).
# Exit 77: openssl or pkcs11-tool missing, or a part skipped (engine or
# PyKCS11 not installed) and none failed.
set -euo pipefail

name=unfinalized_clients
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need_paths module kdbtool unfinalized_client
need openssl pkcs11-tool sha1sum sha256sum xxd timeout

enter_work_dir
holder_pid=
kill_at_exit holder_pid
umask 077

make_token unfin >/dev/null
use_tokeninfo
# pkcs11-tool (p11, p11_login) and kdbtool list (kdb_items) run under a
# timeout, as every other program here: a hang ends the script.
p11_timeout=120
kdbtool_timeout=60

# The items the file must hold by now; each step adds what it saved.
expected=()
expect_items() {
  local what=$1 want got
  want=$(printf '%s\n' "${expected[@]}" | sort)
  got=$(kdb_items)
  [ "$got" = "$want" ] || {
    printf 'expected items:\n%s\ngot:\n%s\n' "$want" "$got" >&2
    fail "$what: kdbtool list does not show the expected items"
  }
}

digest() { sha256sum tok.tok | cut -c1-64; }

# The key identifier kdbtool lists for the key item labelled $1.
key_id() {
  timeout 60 "$kdbtool" list tok.tok --pin-file pin |
    sed -n "s/^key label=\"$1\" .* id=\([0-9a-f]*\).*/\1/p"
}

# --- a token RSA key pair, from a process that does finalize --------------
run "RSA key-pair generation" p11_login --keypairgen --key-type rsa:2048 --label rsa1 --id 01
expected+=("key rsa1")
expect_items "after pkcs11-tool --keypairgen"
echo "$name: pkcs11-tool generated rsa1"

# --- OpenSSL's engine, which never calls C_Finalize -----------------------
engine_part() {
  local engine=$1
  write_engine_conf "$engine"
  local before round
  before=$(digest)
  for round in 1 2; do
    rm -f cert.pem
    run "engine round $round" with_module 120 env OPENSSL_CONF="$work/engine.cnf" \
      openssl req -new -x509 -engine pkcs11 -keyform engine -key "pkcs11:object=rsa1;type=private" \
      -subj "/CN=Engine $round" -days 1 -out cert.pem
    [ -s cert.pem ] || fail "engine round $round: openssl wrote no certificate"
    expect_items "after engine round $round"
    [ "$(digest)" = "$before" ] ||
      fail "engine round $round: the token file changed, though the engine only signed"
    # The signature must be the token key's: the certificate verifies under
    # its own public key, and that key's modulus gives the token key's id.
    run "engine round $round: self-signature" openssl verify -CAfile cert.pem cert.pem
    local modulus
    modulus=$(openssl x509 -in cert.pem -noout -modulus | sed 's/^Modulus=//')
    [ "$(xxd -r -p <<<"$modulus" | sha1sum | cut -c1-40)" = "$(key_id rsa1)" ] ||
      fail "engine round $round: the certificate's public key is not the token key rsa1"
    echo "$name: engine round $round signed with rsa1, token file unchanged"
  done
}

enginesdir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
if [ -n "$enginesdir" ] && [ -f "$enginesdir/pkcs11.so" ]; then
  engine_part "$enginesdir/pkcs11.so"
else
  skipped+=("engine (no pkcs11.so in ENGINESDIR \"$enginesdir\"; libengine-pkcs11-openssl)")
fi

# --- a client that returns from main without C_Finalize -------------------
# unfinalized_client takes the PIN as an argument.
run "unfinalized_client" with_module 120 "$unfinalized_client" "$module" "$pin" bare
expected+=("key bare")
expect_items "after unfinalized_client"
echo "$name: unfinalized_client saved pair bare without C_Finalize"
if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
  echo "$name: note: valgrind left out under the sanitizer preload"
elif ! have valgrind; then
  echo "$name: note: valgrind not installed, unfinalized_client not run under it"
else
  run "unfinalized_client under valgrind" timeout 300 \
    valgrind -q --error-exitcode=99 --trace-children=no "$unfinalized_client" "$module" "$pin" bare-vg
  expected+=("key bare-vg")
  expect_items "after unfinalized_client under valgrind"
  echo "$name: unfinalized_client under valgrind: no errors, pair bare-vg saved"
fi

# --- a logged-in holder while another process generates a pair ------------
# The holder logs in, lists, says "ready", waits for "go", lists again,
# then logs out, closes and finalizes. Hand-over through files it polls, so
# neither side can block on the other for good.
holder_part() {
  cat >holder.py <<'EOF'
import os, sys, time
import PyKCS11

module, ready, go, before, after = sys.argv[1:]

def objects(session):
    found = []
    for obj in session.findObjects():
        cls, label = session.getAttributeValue(obj, [PyKCS11.CKA_CLASS, PyKCS11.CKA_LABEL])
        if not isinstance(label, str):
            label = bytes(label).decode()
        found.append("%s %s" % (PyKCS11.CKO[cls], label))
    return "".join(line + "\n" for line in sorted(found))

lib = PyKCS11.PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login(os.environ["QRN_TEST_PIN"])
with open(before, "w") as f:
    f.write(objects(session))
open(ready, "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(go):
    if time.monotonic() > deadline:
        sys.exit("holder: no go within 60 s")
    time.sleep(0.05)
with open(after, "w") as f:
    f.write(objects(session))
session.logout()
session.closeSession()
rv = lib.lib.C_Finalize()
if rv != PyKCS11.CKR_OK:
    sys.exit("holder: C_Finalize answered 0x%x" % rv)
EOF
  # Started as one exec chain (env, timeout, python), not through the
  # with_module function, so that $! is the chain's pid.
  "${module_env[@]}" timeout 120 "$python" holder.py "$module" ready go holder.before holder.after \
    >holder.log 2>&1 &
  holder_pid=$!
  local waited=0
  until [ -e ready ]; do
    kill -0 "$holder_pid" 2>/dev/null || {
      cat holder.log >&2
      fail "the PyKCS11 holder ended before logging in"
    }
    [ $waited -lt 600 ] || fail "the PyKCS11 holder was not ready within 60 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  grep -q '^CKO_PRIVATE_KEY rsa1$' holder.before || {
    cat holder.before >&2
    fail "the logged-in holder does not list the private key rsa1"
  }
  if grep -q ' second$' holder.before; then
    fail "the holder lists pair second before it was made"
  fi
  echo "$name: PyKCS11 holder logged in"

  run "EC key-pair generation beside the holder" \
    p11_login --keypairgen --key-type EC:prime256v1 --label second
  local generated
  generated=$(digest)
  echo "$name: pkcs11-tool generated pair second while the holder was logged in"

  touch go
  local rc=0
  wait "$holder_pid" || rc=$?
  holder_pid=
  [ $rc -eq 0 ] || {
    cat holder.log >&2
    fail "the PyKCS11 holder exited with $rc"
  }
  for kind in CKO_PUBLIC_KEY CKO_PRIVATE_KEY; do
    grep -q "^$kind second\$" holder.after || {
      cat holder.after >&2
      fail "the holder does not see the $kind of pair second that pkcs11-tool made"
    }
  done
  expected+=("key second")
  expect_items "after the holder finalized"
  [ "$(digest)" = "$generated" ] ||
    fail "the holder, which changed nothing, rewrote the token file"
  echo "$name: holder saw pair second; pair kept, token file untouched by the holder"
}

# python3-pykcs11 is installed for Debian's interpreter, which a python3
# earlier in PATH (pyenv, a virtual environment) does not see.
python=
for candidate in /usr/bin/python3 python3; do
  if have "$candidate" && "$candidate" -c 'import PyKCS11' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -n "$python" ]; then
  holder_part
else
  skipped+=("holder (python3-pykcs11 not installed)")
fi

finish_parts
