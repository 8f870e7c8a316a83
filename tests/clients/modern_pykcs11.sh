#!/usr/bin/env bash
# PyKCS11 (Debian's python3-pykcs11) on a modern slot, with an RSA and an EC
# key imported by kdbtool: it signs with CKM_SHA256_RSA_PKCS and CKM_ECDSA
# and verifies on the token, a signature with one byte changed answers
# CKR_SIGNATURE_INVALID, and openssl verifies each signature against the
# imported key. It also reads what PyKCS11 users look at on such a slot:
# CKA_MODULUS_BITS, EC keys' CKA_ENCRYPT/CKA_DECRYPT (false) and random
# numbers without a login. On a classic slot C_VerifyInit stays
# unsupported.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into python.
# Exit 77: no python3 with PyKCS11, or openssl missing.
set -euo pipefail

name=modern_pykcs11
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need openssl
need_paths module kdbtool
pykcs11_python
[ -n "$python" ] || skip "no python3 imports PyKCS11 (python3-pykcs11)"
enter_work_dir
umask 077
make_token pykcs11 >/dev/null
use_tokeninfo modern

import_key_pairs py
printf 'Data signed through PyKCS11.\n' >data
printf 'Other data.\n' >other

cat >client.py <<'EOF'
# client.py MODULE CASE: one case, "ok" on success, an explanation on failure.
import hashlib, os, sys
import PyKCS11
from PyKCS11 import *

module, case = sys.argv[1:3]
lib = PyKCS11Lib()
lib.load(module)
slot = lib.getSlotList(tokenPresent=True)[0]
session = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
data = open("data", "rb").read()


def key(cls, label):
    found = session.findObjects([(CKA_CLASS, cls), (CKA_LABEL, label)])
    if len(found) != 1:
        sys.exit("%d %s objects labelled %s" % (len(found), CKO[cls], label))
    return found[0]


def sign_and_verify(label, mechanism, message):
    private = key(CKO_PRIVATE_KEY, label)
    public = key(CKO_PUBLIC_KEY, label)
    signature = bytes(session.sign(private, message, mechanism))
    if not session.verify(public, message, signature, mechanism):
        sys.exit("%s: the token does not verify its own signature" % label)
    changed = bytearray(signature)
    changed[len(changed) // 2] ^= 0x01
    # Low-level calls, to see the code itself rather than PyKCS11's reading.
    mech = mechanism.to_native()
    rv = lib.lib.C_VerifyInit(session.session, mech, public)
    if rv != CKR_OK:
        sys.exit("%s: C_VerifyInit answered %s" % (label, CKR[rv]))
    rv = lib.lib.C_Verify(session.session, ckbytelist(message), ckbytelist(bytes(changed)))
    if rv != CKR_SIGNATURE_INVALID:
        sys.exit("%s: a changed signature answered %s, not CKR_SIGNATURE_INVALID"
                 % (label, CKR.get(rv, hex(rv))))
    return signature


if case == "rsa":
    session.login(os.environ["QRN_TEST_PIN"])
    signature = sign_and_verify("py-rsa", Mechanism(CKM_SHA256_RSA_PKCS), data)
    open("rsa.sig", "wb").write(signature)
elif case == "ec":
    session.login(os.environ["QRN_TEST_PIN"])
    # CKM_ECDSA signs the digest; its answer is r | s, 32 bytes each.
    signature = sign_and_verify("py-ec", Mechanism(CKM_ECDSA), hashlib.sha256(data).digest())
    if len(signature) != 64:
        sys.exit("ECDSA P-256 signature of %d bytes" % len(signature))
    open("ec.sig.rs", "wb").write(signature)
elif case == "attributes":
    session.login(os.environ["QRN_TEST_PIN"])
    bits = session.getAttributeValue(key(CKO_PUBLIC_KEY, "py-rsa"), [CKA_MODULUS_BITS])[0]
    if bits != 2048:
        sys.exit("CKA_MODULUS_BITS of a 2048-bit key reads %r" % bits)
    for cls in CKO_PUBLIC_KEY, CKO_PRIVATE_KEY:
        attribute = CKA_ENCRYPT if cls == CKO_PUBLIC_KEY else CKA_DECRYPT
        value = session.getAttributeValue(key(cls, "py-ec"), [attribute])[0]
        if value is not False:
            sys.exit("%s of the EC %s reads %r" % (CKA[attribute], CKO[cls], value))
elif case == "random":
    # No login: random numbers are the token's to give anyone.
    if len(session.generateRandom(32)) != 32:
        sys.exit("C_GenerateRandom without login gave other than 32 bytes")
elif case == "classic":
    session.login(os.environ["QRN_TEST_PIN"])
    public = key(CKO_PUBLIC_KEY, "py-rsa")
    rv = lib.lib.C_VerifyInit(session.session, Mechanism(CKM_SHA1_RSA_PKCS).to_native(), public)
    if rv != CKR_FUNCTION_NOT_SUPPORTED:
        sys.exit("C_VerifyInit on a classic slot answered %s" % CKR.get(rv, hex(rv)))
else:
    sys.exit("no case " + case)
session.closeSession()
print("ok")
EOF

py_case() { run "PyKCS11 $1" with_module 120 "$python" client.py "$module" "$1"; }

rsa_part() {
  py_case rsa
  expect_verified "SHA256_RSA_PKCS signature, openssl" \
    openssl dgst -sha256 -verify py-rsa.pub.pem -signature rsa.sig data
  expect_refused "SHA256_RSA_PKCS signature over other data, openssl" \
    openssl dgst -sha256 -verify py-rsa.pub.pem -signature rsa.sig other
  echo "$name: CKM_SHA256_RSA_PKCS signs and verifies, a changed signature is invalid"
}

ec_part() {
  py_case ec
  # r | s as the DER SEQUENCE of two INTEGERs openssl reads.
  local r s
  r=$(head -c 32 ec.sig.rs | xxd -p -c 64)
  s=$(tail -c 32 ec.sig.rs | xxd -p -c 64)
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "$r" "$s" >ec.sig.cnf
  run "ECDSA signature as DER" openssl asn1parse -genconf ec.sig.cnf -out ec.sig -noout
  expect_verified "ECDSA signature, openssl" \
    openssl dgst -sha256 -verify py-ec.pub.pem -signature ec.sig data
  expect_refused "ECDSA signature over other data, openssl" \
    openssl dgst -sha256 -verify py-ec.pub.pem -signature ec.sig other
  echo "$name: CKM_ECDSA signs and verifies, a changed signature is invalid"
}

part "RSA signature" rsa_part
if have xxd; then
  part "EC signature" ec_part
else
  skipped+=("EC signature (xxd not installed)")
fi
part "key attributes" py_case attributes
part "random numbers without login" py_case random

classic_part() {
  write_tokeninfo tokeninfo classic
  py_case classic
  echo "$name: classic slot: C_VerifyInit unsupported, as before"
}
part "classic slot" classic_part

finish_parts
