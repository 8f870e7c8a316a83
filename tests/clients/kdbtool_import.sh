#!/usr/bin/env bash
# kdbtool import and export-cert against fixtures made with the openssl
# command: PEM and DER keys and certificates, PKCS#12 files, encrypted
# keys, and copies of some with their key-derivation counts made huge. Key
# identifiers are computed here independently of kdbtool.
set -uo pipefail

name=kdbtool_import.sh fail_word=
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need_paths kdbtool
command -v openssl >/dev/null || { echo "openssl not installed" >&2; exit 77; }
command -v perl >/dev/null || { echo "perl not installed" >&2; exit 77; }

enter_work_dir
umask 022  # export-cert --out creates 0644 less the umask

# The module's CKA_ID: SHA-1 of the RSA modulus, or of the DER BIT STRING
# (tag, length, contents) of any other public key. $1: a PEM or DER key or
# certificate file, $2: its openssl subcommand (x509, rsa).
rsa_id() {
  openssl "$2" -in "$1" -noout -modulus 2>/dev/null |
    perl -ne 'print pack("H*", $1) if /Modulus=([0-9A-Fa-f]+)/' | sha1sum | cut -c1-40
}
bitstring_id() {
  local spki=$1
  local at
  at=$(openssl asn1parse -inform DER -in "$spki" | awk -F: '/BIT STRING/ { print $1 + 0; exit }')
  tail -c +$((at + 1)) "$spki" | sha1sum | cut -c1-40
}
der_of() { openssl x509 -in "$1" -outform DER 2>/dev/null || openssl x509 -inform DER -in "$1" -outform DER; }

printf '1234\n' >pin
printf 'Source-Pass-9\n' >srcpass
printf 'not-the-password\n' >badpass
mkcert() {  # key file, subject, cert out, extra args
  openssl req -x509 -new -key "$1" -subj "$2" -days 30 -out "$3" "${@:4}" 2>/dev/null ||
    fail "openssl could not make $3"
}

# --- fixtures -----------------------------------------------------------
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
mkcert rsa.key "/O=Example/CN=RSA Import" rsa.crt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out ec.key.der 2>/dev/null
mkcert ec.key.der "/CN=EC Import" ec.crt.der -keyform DER -outform DER
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out lonekey.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out lonecert.key 2>/dev/null
mkcert lonecert.key "/CN=Lone Cert" lone.crt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out p12.key 2>/dev/null
mkcert p12.key "/CN=P12 Subject" p12.crt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
mkcert ca.key "/CN=Test CA" ca.crt
openssl pkcs12 -export -inkey p12.key -in p12.crt -certfile ca.crt -name "p12 friendly" \
  -passout file:srcpass -out bundle.p12 || fail "openssl could not make bundle.p12"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out plain-enc.key 2>/dev/null
openssl pkey -in plain-enc.key -aes256 -passout file:srcpass -out enc.key ||
  fail "openssl could not encrypt a key"
grep -q 'BEGIN ENCRYPTED PRIVATE KEY' enc.key || fail "enc.key is not encrypted"

openssl pkey -inform DER -in ec.key.der -pubout -outform DER -out ec.spki.der
openssl pkey -in plain-enc.key -pubout -outform DER -out enc.spki.der
rsa_id_of_cert=$(rsa_id rsa.crt x509)
[ "$rsa_id_of_cert" = "$(rsa_id rsa.key rsa)" ] || fail "modulus of key and certificate differ"
ec_id=$(bitstring_id ec.spki.der)
lone_key_id=$(rsa_id lonekey.pem rsa)
openssl x509 -in lone.crt -pubkey -noout | openssl pkey -pubin -outform DER -out lone.spki.der
lone_cert_id=$(bitstring_id lone.spki.der)
p12_id=$(rsa_id p12.key rsa)
openssl x509 -in ca.crt -pubkey -noout | openssl pkey -pubin -outform DER -out ca.spki.der
ca_id=$(bitstring_id ca.spki.der)
enc_id=$(bitstring_id enc.spki.der)

expect_status 0 create db.tok --label imports --pin-file pin --kdf-log2n 10

# --- PEM and DER: pairs, a lone certificate, a lone key ------------------
# One command, sources in any order: each key finds the certificate of its
# public key, whatever file it is in.
expect_status 0 import db.tok rsa.crt lone.crt ec.key.der lonekey.pem rsa.key ec.crt.der --pin-file pin
expect_status 0 list db.tok --pin-file pin
listing=$(cat out)
for want in \
  "key label=\"RSA Import\" subject=\"CN=RSA Import,O=Example\" keytype=RSA bits=2048 id=$rsa_id_of_cert" \
  "key label=\"EC Import\" subject=\"CN=EC Import\" keytype=EC bits=256 id=$ec_id" \
  "key label=\"key-${lone_key_id:0:8}\" subject=\"CN=key-${lone_key_id:0:8}\" keytype=RSA bits=2048 id=$lone_key_id" \
  "cert label=\"Lone Cert\" subject=\"CN=Lone Cert\" keytype=EC bits=256 id=$lone_cert_id"; do
  grep -qxF "$want" out || fail "list after import lacks: $want
$listing"
done
[ "$(grep -c '^key \|^cert ' out)" -eq 4 ] || fail "import made other items than the four: $listing"

# --- PKCS#12 ------------------------------------------------------------
# A wrong password: refused, the file untouched byte for byte.
cp db.tok db.before
expect_status 1 import db.tok bundle.p12 --pin-file pin --source-pass-file badpass
grep -q 'bundle.p12' err || fail "wrong PKCS#12 password: source not named: $(cat err)"
grep -qi 'password' err || fail "wrong PKCS#12 password: no cause: $(cat err)"
grep -q 'not-the-password' err && fail "the source password appears in the message"
cmp -s db.tok db.before || fail "a refused PKCS#12 import changed the token file"

# All or nothing: a good source followed by a bad one adds nothing.
printf 'neither key nor certificate\n' >junk.pem
expect_status 1 import db.tok bundle.p12 junk.pem --pin-file pin --source-pass-file srcpass
grep -q 'junk.pem' err || fail "bad source not named: $(cat err)"
cmp -s db.tok db.before || fail "a failed import wrote part of its items"

# The right password: key and certificate as one item under the friendly
# name, the CA certificate as a certificate item under its common name.
printf 'Source-Pass-9\n' | kdb import db.tok bundle.p12 --pin-file pin --source-pass-file - >out 2>err ||
  fail "PKCS#12 import failed: $(cat err)"
expect_status 0 list db.tok --pin-file pin
for want in \
  "key label=\"p12 friendly\" subject=\"CN=P12 Subject\" keytype=RSA bits=2048 id=$p12_id" \
  "cert label=\"Test CA\" subject=\"CN=Test CA\" keytype=EC bits=256 id=$ca_id"; do
  grep -qxF "$want" out || fail "list after PKCS#12 import lacks: $want
$(cat out)"
done

# --- an encrypted PEM key ----------------------------------------------
cp db.tok db.before
expect_status 1 import db.tok enc.key --pin-file pin --source-pass-file badpass
cmp -s db.tok db.before || fail "a key with the wrong password changed the token file"
expect_status 0 import db.tok enc.key --label "enc key" --pin-file pin --source-pass-file srcpass
expect_status 0 list db.tok --pin-file pin
grep -qxF "key label=\"enc key\" subject=\"CN=enc key\" keytype=EC bits=384 id=$enc_id" out ||
  fail "encrypted key not listed: $(cat out)"

# --- key derivation is bounded ------------------------------------------
# A crafted source with a huge iteration count would keep kdbtool busy for
# minutes; it is refused before the derivation runs. Making such a file with
# openssl would take as long, so the fixtures are made with 2049 iterations
# and their DER patched afterwards.
if command -v python3 >/dev/null; then
  # patch_der.py IN OUT OLD NEW COUNT: every INTEGER OLD becomes NEW, also
  # inside OCTET STRINGs that hold DER (PKCS#12 nests its contents so);
  # exactly COUNT of them must be found. PEM in, PEM out.
  cat >patch_der.py <<'PY'
import base64, re, sys
src, dst = sys.argv[1], sys.argv[2]
old, new, want = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(src, "rb").read()
pem = re.match(rb"-----BEGIN ([A-Z0-9 ]+)-----\r?\n(.*?)-----END \1-----", data, re.S)
der = base64.b64decode(pem.group(2)) if pem else data

def header(tag, n):
    if n < 0x80:
        return bytes([tag, n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(b)]) + b

def elements(b):
    """(tag, whole element, contents) of each element, or None unless b is DER elements."""
    out, i = [], 0
    while i < len(b):
        if i + 2 > len(b) or (b[i] & 0x1F) == 0x1F:
            return None
        start, tag, n, i = i, b[i], b[i + 1], i + 2
        if n & 0x80:
            k = n & 0x7F
            if k == 0 or k > 4 or i + k > len(b):
                return None
            n, i = int.from_bytes(b[i:i + k], "big"), i + k
        if i + n > len(b):
            return None
        out.append((tag, b[start:i + n], b[i:i + n]))
        i += n
    return out

count = 0
def patch(b):
    """b with each INTEGER old made new, also inside OCTET STRINGs that hold DER."""
    global count
    parts = elements(b)
    if parts is None:
        return b
    out = b""
    for tag, whole, body in parts:
        if tag == 0x02 and int.from_bytes(body, "big", signed=True) == old:
            count += 1
            body = new.to_bytes(new.bit_length() // 8 + 1, "big", signed=True)
            out += header(tag, len(body)) + body
        elif tag & 0x20 or tag == 0x04:
            inner = patch(body)
            out += whole if inner == body else header(tag, len(inner)) + inner
        else:
            out += whole
    return out

der = patch(der)
if count != want:
    sys.exit("%s: %d INTEGERs %d, expected %d" % (src, count, old, want))
if pem:
    text = base64.b64encode(der).decode()
    label = pem.group(1).decode()
    der = ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (
        label, "\n".join(text[i:i + 64] for i in range(0, len(text), 64)), label)).encode()
open(dst, "wb").write(der)
PY
  patch() { python3 patch_der.py "$@" || fail "cannot patch $1"; }
  p12() {  # out, extra openssl pkcs12 -export options
    openssl pkcs12 -export -inkey p12.key -in p12.crt -passout file:srcpass -iter 2049 \
      -out "$1" "${@:2}" || fail "openssl could not make $1"
  }
  p12 mac.p12                                                      # MAC, certificates, key
  p12 certs.p12 -nomac -keypbe NONE -certpbe AES-256-CBC           # PBES2 with PBKDF2
  p12 shrouded.p12 -nomac -certpbe NONE                            # PBES2 with PBKDF2
  p12 shrouded-3des.p12 -nomac -certpbe NONE -keypbe PBE-SHA1-3DES  # PKCS#12 PBE
  openssl pkcs8 -topk8 -in plain-enc.key -v2 aes-256-cbc -iter 2049 -passout file:srcpass \
    -out pbkdf2.pem || fail "openssl could not make pbkdf2.pem"
  openssl pkcs8 -topk8 -in plain-enc.key -v2 aes-256-cbc -iter 2049 -passout file:srcpass \
    -outform DER -out pbkdf2.der || fail "openssl could not make pbkdf2.der"
  openssl pkcs8 -topk8 -in plain-enc.key -scrypt -scrypt_N 16384 -scrypt_r 8 -scrypt_p 1 \
    -passout file:srcpass -out scrypt.pem || fail "openssl could not make scrypt.pem"
  huge=2147483647
  over="exceeds the limit of 10000000"
  patch mac.p12 huge-mac.p12 2049 $huge 3
  patch certs.p12 huge-certs.p12 2049 $huge 1
  patch shrouded.p12 huge-shrouded.p12 2049 $huge 1
  patch shrouded-3des.p12 huge-shrouded-3des.p12 2049 $huge 1
  patch pbkdf2.pem huge-pbkdf2.pem 2049 $huge 1
  patch pbkdf2.der huge-pbkdf2.der 2049 $huge 1
  # p = 4096 keeps the memory at 16 MiB, which OpenSSL allows, and the work
  # at minutes.
  patch scrypt.pem huge-scrypt.pem 1 4096 1
  # Each key below the limit, the two together above it.
  patch pbkdf2.pem six-million.pem 2049 6000000 1
  cat six-million.pem six-million.pem >two-keys.pem

  cp db.tok db.before
  # source | what its message must say
  while IFS='|' read -r source message; do
    timeout 60 "$kdbtool" import db.tok "$source" --pin-file pin --source-pass-file srcpass \
      >out 2>err </dev/null
    got=$?
    [ "$got" -eq 1 ] || fail "import of $source exited $got, expected 1: $(cat err)"
    grep -qF "$source: $message" err || fail "import of $source: expected \"$message\": $(cat err)"
    cmp -s db.tok db.before || fail "the refused $source changed the token file"
  done <<EOF
huge-mac.p12|PKCS#12 MAC iteration count $huge $over
huge-certs.p12|certificate encryption iteration count $huge $over
huge-shrouded.p12|private key encryption iteration count $huge $over
huge-shrouded-3des.p12|private key encryption iteration count $huge $over
huge-pbkdf2.pem|private key encryption iteration count $huge $over
huge-pbkdf2.der|private key encryption iteration count $huge $over
huge-scrypt.pem|private key encryption scrypt cost N*r*p = 16384*8*4096 $over
two-keys.pem|private key encryption iteration count 6000000 brings the key-derivation cost of the file to 12000000
EOF
  # The unpatched fixtures import, so the counts alone made the difference.
  expect_status 0 import db.tok mac.p12 certs.p12 shrouded.p12 shrouded-3des.p12 pbkdf2.der \
    scrypt.pem --pin-file pin --source-pass-file srcpass
else
  echo "python3 not installed: the key-derivation bound is not tested" >&2
fi

# --- labels stay unique --------------------------------------------------
# Each import of a taken label gets the next free suffix; --label too.
for want in 'RSA Import (2)' 'RSA Import (3)'; do
  expect_status 0 import db.tok rsa.crt --pin-file pin
  grep -qF "label=\"$want\"" out || fail "re-import not labelled $want: $(cat out)"
done
expect_status 0 import db.tok lone.crt --label "enc key" --pin-file pin
grep -qF 'label="enc key (2)"' out || fail "--label of a taken label not suffixed: $(cat out)"
expect_status 0 list db.tok --pin-file pin
dups=$(sed -n 's/^[a-z]* label=\("[^"]*"\).*/\1/p' out | sort | uniq -d)
[ -z "$dups" ] || fail "labels used twice: $dups"
# --label names one item only.
expect_status 2 import db.tok bundle.p12 --label one --pin-file pin --source-pass-file srcpass

# --- export-cert -----------------------------------------------------------
# label | certificate it must give (key items and a certificate item)
while IFS='|' read -r label original; do
  expect_status 0 export-cert db.tok "$label" --pin-file pin
  grep -q 'BEGIN CERTIFICATE' out || fail "export of $label is not PEM: $(cat out)"
  cmp -s <(openssl x509 -in out -outform DER) <(der_of "$original") ||
    fail "export of $label differs from $original"
done <<'EOF'
RSA Import|rsa.crt
EC Import|ec.crt.der
Lone Cert|lone.crt
p12 friendly|p12.crt
Test CA|ca.crt
EOF

expect_status 0 export-cert db.tok "Test CA" --out ca-out.pem --pin-file pin
[ "$(stat -c %a ca-out.pem)" = 644 ] || fail "ca-out.pem has mode $(stat -c %a ca-out.pem)"
cmp -s <(openssl x509 -in ca-out.pem -outform DER) <(der_of ca.crt) || fail "--out file differs"
echo keep >exists.pem
expect_status 1 export-cert db.tok "Test CA" --out exists.pem --pin-file pin
[ "$(cat exists.pem)" = keep ] || fail "export-cert replaced an existing file"

# Unknown label; a key kept under a placeholder has no certificate to give.
expect_status 1 export-cert db.tok "no such label" --pin-file pin
grep -q 'no such label' err || fail "unknown label not named: $(cat err)"
expect_status 1 export-cert db.tok "enc key" --pin-file pin
grep -qi 'placeholder' err || fail "placeholder export not explained: $(cat err)"
[ -s out ] && fail "placeholder export wrote: $(cat out)"

# --- passwords: not both from standard input, never echoed ----------------
expect_status 2 import db.tok bundle.p12 --pin-file - --source-pass-file -
expect_status 2 import db.tok bundle.p12 --pin-file pin --source-pass Source-Pass-9
grep -q 'Source-Pass-9' err && fail "a password given on the command line is echoed"

# Typed on a terminal: the prompt is answered, nothing typed is shown.
if command -v python3 >/dev/null; then
  pty_answer 'Password for bundle.p12: ' 'Source-Pass-9' "$kdbtool" import db.tok bundle.p12 --pin-file "$work/pin" \
    >shown 2>&1 || fail "import with the password prompt failed: $(cat shown)"
  grep -q 'Password for bundle.p12' shown || fail "no password prompt: $(cat shown)"
  grep -q 'Source-Pass-9' shown && fail "the typed password was echoed: $(cat shown)"
  grep -qF 'label="p12 friendly (2)"' shown || fail "prompted import: $(cat shown)"
fi

ls db.tok.tmp* >/dev/null 2>&1 && fail "temporary files left: $(ls)"
exit 0
