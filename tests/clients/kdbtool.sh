#!/usr/bin/env bash
# kdbtool from the command line: create, list, passwd, refusals, the rule
# that a PIN never comes from the command line, and the public section
# listed before a login.
set -uo pipefail

name=kdbtool.sh fail_word=
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$here/lib/common.sh"

need_paths kdbtool
fixture=$here/../data/items-v1.kdb
enter_work_dir

printf '1234\n' >pin
printf '1234\n5678\n' >pins
printf '5678\n' >newpin
printf 'Wr0ngPIN-77\n' >wrongpin
printf 'Wr0ngPIN-77\n5678\n' >wrongpins

# --- help and bad command lines ----------------------------------------
expect_status 0 --help
for cmd in create list passwd import export-cert; do
  grep -q "$cmd" out || fail "--help does not list $cmd"
done
expect_status 2
expect_status 2 frobnicate db.tok
expect_status 2 list
expect_status 2 list db.tok --pin-file pin --bogus
grep -q -- '--bogus' err || fail "unknown option not named: $(cat err)"
expect_status 2 list db.tok --kdf-log2n 10 --pin-file pin
expect_status 2 create db.tok --kdf-log2n 99 --pin-file pin
expect_status 2 create db.tok --kdf-log2n ten --pin-file pin
[ ! -e db.tok ] || fail "a refused command line made a file"

# --- create ------------------------------------------------------------
expect_status 0 create db.tok --label "demo token" --pin-file pin --kdf-log2n 10
[ -f db.tok ] || fail "create made no file"
[ "$(stat -c %a db.tok)" = 600 ] || fail "db.tok has mode $(stat -c %a db.tok)"
before=$(sha256sum db.tok)
expect_status 1 create db.tok --label other --pin-file pin --kdf-log2n 10
grep -q 'db.tok' err || fail "refusal to overwrite does not name the file: $(cat err)"
grep -q 'exists' err || fail "refusal to overwrite gives no cause: $(cat err)"
[ "$(sha256sum db.tok)" = "$before" ] || fail "create replaced an existing file"

# --- list --------------------------------------------------------------
expect_status 0 list db.tok --pin-file pin
grep -qx 'label="demo token"' out || fail "list label: $(cat out)"
grep -qx 'kdf=scrypt log2n=10 r=8 p=1' out || fail "list kdf: $(cat out)"
[ "$(wc -l <out)" -eq 2 ] || fail "empty database lists items: $(cat out)"

# Standard input as the PIN file, line end with or without CR.
printf '1234\r\n' | kdb list db.tok --pin-file - >out 2>err || fail "PIN from stdin refused: $(cat err)"
printf '1234' | kdb list db.tok --pin-file=- >out 2>err || fail "PIN without line end refused: $(cat err)"

# Items, key types and key identifiers (computed independently with the
# openssl command line: SHA-1 of the RSA modulus; SHA-1 of the DER
# subjectPublicKey BIT STRING for EC and Ed25519).
expect_status 0 list "$fixture" --pin-file pin
for want in \
  'key label="rsa key" subject="O=Example,CN=kdb fixture RSA" keytype=RSA bits=2048 id=14171769771b094c788c8b91df7c5d03c02b8d5b' \
  'cert label="EC Zertifikat ü" subject="CN=kdb fixture EC" keytype=EC bits=256 id=114e709670d92cee2a3c12f1e351a28b3936f92b' \
  'request label="ed request" subject="CN=kdb fixture request" keytype=ED25519 bits=256 id=9f57dc351bde5802fcae807cab19d5a10609c1e1'; do
  grep -qxF "$want" out || fail "list of the fixture lacks: $want
$(cat out)"
done

# --- wrong PIN, missing and damaged files ------------------------------
expect_status 3 list db.tok --pin-file wrongpin
grep -q 'db.tok' err || fail "wrong PIN message does not name the file: $(cat err)"
grep -qi 'password\|pin' err || fail "wrong PIN message gives no cause: $(cat err)"
grep -q 'Wr0ngPIN-77' err && fail "the PIN appears in the message: $(cat err)"

expect_status 4 list missing.tok --pin-file pin
grep -q 'missing.tok' err || fail "missing file not named: $(cat err)"
grep -qi 'no such file' err || fail "missing file gives no cause: $(cat err)"

head -c 100 db.tok >cut.tok
expect_status 4 list cut.tok --pin-file pin
grep -q 'cut.tok' err || fail "truncated file not named: $(cat err)"
echo 'not a key database' >foreign.tok
expect_status 4 list foreign.tok --pin-file pin

expect_status 1 list db.tok --pin-file no-such-pin-file
grep -q 'no-such-pin-file' err || fail "missing PIN file not named: $(cat err)"
: >emptypin
expect_status 1 list db.tok --pin-file emptypin

# No terminal and no --pin-file: refused, not read from anywhere else.
if command -v setsid >/dev/null; then
  setsid -w "$kdbtool" list db.tok >out 2>err </dev/null
  [ $? -ne 0 ] || fail "list without PIN source succeeded"
  grep -q -- '--pin-file' err || fail "no hint at --pin-file: $(cat err)"
fi

# --- the terminal prompt: PINs typed with echo off ----------------------
# A pseudo-terminal plays the user: it answers each "PIN: " prompt and keeps
# everything the terminal shows, in which no PIN may appear.
if command -v python3 >/dev/null; then
  tty_pty() { pty_answer 'PIN: ' "$@" >shown 2>&1; }
  tty_pty 'Tty-PIN-1,Tty-PIN-1' "$kdbtool" create tty.tok --kdf-log2n 10 \
    || fail "create with the prompt failed: $(cat shown)"
  tty_pty 'Tty-PIN-1' "$kdbtool" list tty.tok || fail "list with the prompt failed: $(cat shown)"
  grep -q 'kdf=scrypt' shown || fail "list with the prompt printed: $(cat shown)"
  tty_pty 'Tty-PIN-1,Tty-PIN-2,Tty-PIN-3' "$kdbtool" passwd tty.tok \
    && fail "passwd accepted two different new PINs"
  tty_pty 'Tty-PIN-1,Tty-PIN-2,Tty-PIN-2' "$kdbtool" passwd tty.tok \
    || fail "passwd with the prompt failed: $(cat shown)"
  tty_pty 'Tty-PIN-2' "$kdbtool" list tty.tok || fail "new PIN refused: $(cat shown)"
  grep -q 'Tty-PIN' shown && fail "a typed PIN was echoed: $(cat shown)"
fi

# --- a PIN is never taken from the command line -------------------------
for args in "--pin 1234" "--pin=1234" "--password 1234" "--new-pin 5678"; do
  # shellcheck disable=SC2086
  expect_status 2 list db.tok $args
  grep -q '1234\|5678' err && fail "the PIN given on the command line is echoed: $(cat err)"
done
expect_status 2 list db.tok 1234
expect_status 2 create other.tok 1234 --kdf-log2n 10
[ ! -e other.tok ] || fail "create took a PIN from the command line"

# --- passwd ------------------------------------------------------------
expect_status 3 passwd db.tok --pin-file wrongpins
expect_status 1 passwd db.tok --pin-file pin   # no second line
grep -qi 'second line' err || fail "missing new PIN not explained: $(cat err)"
expect_status 0 list db.tok --pin-file pin    # still the old PIN

expect_status 0 passwd db.tok --pin-file pins
[ "$(stat -c %a db.tok)" = 600 ] || fail "passwd left mode $(stat -c %a db.tok)"
expect_status 3 list db.tok --pin-file pin
expect_status 0 list db.tok --pin-file newpin
grep -qx 'label="demo token"' out || fail "passwd lost the label: $(cat out)"
# A PIN change raises cheap test parameters to the defaults.
grep -qx 'kdf=scrypt log2n=15 r=8 p=1' out || fail "passwd kept weak parameters: $(cat out)"
ls db.tok.tmp* >/dev/null 2>&1 && fail "temporary files left: $(ls)"

# --- the public section: items listed without the PIN ------------------
# A file made with --public-section keeps its items without their keys in
# the clear; list --public shows them with no PIN anywhere (stdin is
# /dev/null), the PIN list authenticates them.
if have openssl; then
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out pub.key 2>/dev/null
  openssl req -x509 -new -key pub.key -subj "/CN=Public Key Item" -days 30 -out pub.crt 2>/dev/null
  for cert in "Public Cert Item" "Private Cert Item"; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out cert.key 2>/dev/null
    openssl req -x509 -new -key cert.key -subj "/CN=$cert" -days 30 -out "${cert%% *}.crt" 2>/dev/null ||
      fail "openssl could not make the certificate $cert"
  done

  expect_status 2 create pub.tok --public-section=yes --pin-file pin --kdf-log2n 10
  expect_status 2 list db.tok --public --pin-file newpin
  expect_status 2 list db.tok --public-section --pin-file newpin
  expect_status 2 create pub.tok --public --pin-file pin --kdf-log2n 10
  [ ! -e pub.tok ] || fail "a refused command line made a file"
  expect_status 0 create pub.tok --public-section --label "public demo" --pin-file pin --kdf-log2n 10
  expect_status 0 list pub.tok --public
  [ "$(cat out)" = 'note: public section only, not authenticated until a PIN is given' ] ||
    fail "list --public of an empty file: $(cat out)"
  expect_status 0 import pub.tok pub.key pub.crt Public.crt Private.crt --pin-file pin

  # The same item lines with and without the PIN: only the note and the
  # label and KDF lines differ.
  public_matches_pin() {  # $1: PIN file; $2: what
    expect_status 0 list pub.tok --public
    grep -qx 'note: .*not authenticated.*' <(head -n 1 out) || fail "$2: no note first: $(cat out)"
    tail -n +2 out >public_items
    expect_status 0 list pub.tok --pin-file "$1"
    tail -n +3 out >pin_items
    diff public_items pin_items >&2 || fail "$2: list --public and list differ"
  }
  public_matches_pin pin "after import"
  grep -q '^key label="Public Key Item" subject="CN=Public Key Item" keytype=EC bits=256 id=[0-9a-f]\{40\}$' \
    public_items || fail "list --public lacks the key: $(cat public_items)"
  grep -q '^cert label="Public Cert Item" subject="CN=Public Cert Item" ' public_items ||
    fail "list --public lacks the certificate: $(cat public_items)"
  [ "$(wc -l <public_items)" -eq 3 ] || fail "list --public: $(cat public_items)"
  # A PIN change writes the file again, section included.
  expect_status 0 passwd pub.tok --pin-file pins
  public_matches_pin newpin "after passwd"

  # Files without a section: refused with the cause, not taken for empty.
  for file in db.tok "$fixture"; do
    expect_status 1 list "$file" --public
    grep -qF "$file: has no public section" err || fail "no public section not explained: $(cat err)"
    grep -q 'with the PIN' err || fail "no hint at the PIN list: $(cat err)"
    [ ! -s out ] || fail "list --public of a file without section printed: $(cat out)"
  done
  expect_status 4 list missing.tok --public
  grep -q 'missing.tok' err || fail "missing file not named: $(cat err)"

  # The section is not behind the header checksum: a count that runs past
  # its end is damage, for --public too.
  python3 - pub.tok count.tok <<'EOF'
import struct, sys
img = bytearray(open(sys.argv[1], 'rb').read())
h = struct.unpack('>H', img[10:12])[0]
img[h:h + 4] = b'\xff\xff\xff\xff'
open(sys.argv[2], 'wb').write(img)
EOF
  expect_status 4 list count.tok --public
  grep -q 'count.tok' err || fail "damaged section not named: $(cat err)"

  # A byte of the certificate changed in the section: list --public shows
  # what is there now (which is why it says so), the PIN list refuses.
  openssl x509 -in Public.crt -outform DER -out public.der
  python3 - pub.tok public.der tampered.tok <<'EOF'
import sys
img = bytearray(open(sys.argv[1], 'rb').read())
der = open(sys.argv[2], 'rb').read()
at = img.find(der)
assert at > 0 and img.find(der, at + 1) < 0, "certificate not once in the clear"
# The subject's common name: its last occurrence (the issuer's comes first).
name = der.rfind(b'Public Cert Item')
img[at + name] ^= ord('P') ^ ord('Q')
open(sys.argv[3], 'wb').write(img)
EOF
  expect_status 0 list tampered.tok --public
  grep -q '^cert label="Public Cert Item" subject="CN=Qublic Cert Item" ' out ||
    fail "list --public of the changed section: $(cat out)"
  expect_status 4 list tampered.tok --pin-file newpin
  grep -q 'tampered.tok' err || fail "changed section not named: $(cat err)"

  # Attributes stored with the items, and a section sealed with the right
  # key that is not what the body gives. kdbrewrite.py seals files as a
  # writer of the format does: new nonce, next generation, the public
  # section derived from the items (their order; no item whose certificate
  # or public key is marked private; the entries of certificates and public
  # keys only).
  if python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' 2>/dev/null; then
    cat >kdbrewrite.py <<'EOF'
import copy, hashlib, hmac, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CKA_LABEL, CKA_PRIVATE, CKA_ID = 0x3, 0x2, 0x102
pin, path, mode = sys.argv[1].encode(), sys.argv[2], sys.argv[3]
img = open(path, 'rb').read()

class Reader:
    def __init__(self, b): self.b, self.p = b, 0
    def take(self, n):
        assert self.p + n <= len(self.b), "truncated"
        self.p += n
        return self.b[self.p - n:self.p]
    def u8(self): return self.take(1)[0]
    def u32(self): return struct.unpack('>I', self.take(4))[0]
    def short(self): return self.take(self.u8())
    def field(self): return self.take(self.u32())

def fld(v): return struct.pack('>I', len(v)) + v
def entry(cls, typ, value): return bytes([cls]) + struct.pack('>II', typ, len(value)) + value
def entries(field):
    r, out = Reader(field), []
    while r.p < len(field):
        cls, typ = r.u8(), r.u32()
        out.append((cls, typ, r.field()))
    return out

h = Reader(img)
assert h.take(8) == b'\x89QRNKDB\n'
version, hlen = struct.unpack('>HH', h.take(4))
assert version in (2, 3) and h.short() == b'scrypt'
log2n, r, p = h.u8(), h.u32(), h.u32()
salt, nonce, check = h.short(), h.short(), h.short()
generation = struct.unpack('>Q', h.take(8))[0]
blen = h.u32()
plen = h.u32() if version == 3 else 0
h.take(32)
assert h.p == hlen

m = hashlib.scrypt(pin, salt=salt, n=1 << log2n, r=r, p=p, dklen=32, maxmem=1 << 28)
key = hmac.new(m, b'QRNKDB v1 body key', 'sha256').digest()
body = AESGCM(key).decrypt(nonce, img[hlen + plen:], img[:hlen + plen])

# The three lists: each item's fields in file order.
FIELDS = (('id', 'label', 'trust', 'key', 'cert', 'attrs'),
          ('id', 'label', 'trust', 'cert', 'attrs'),
          ('id', 'label', 'info', 'key', 'attrs'))
b = Reader(body)
token_label = b.field()
lists = [[{f: (b.u8() if f == 'trust' else b.field()) for f in names}
          for _ in range(b.u32())] for names in FIELDS]
assert b.p == len(body)
by_label = {it['label'].decode(): it for items in lists for it in items}

def encode(lists, public):
    out = b'' if public else fld(token_label)
    for names, items in zip(FIELDS, lists):
        if public:
            items = [it for it in items if not any(
                c in (1, 2) and t == CKA_PRIVATE and len(v) == 1 and v != b'\0'
                for c, t, v in entries(it['attrs']))]
        out += struct.pack('>I', len(items))
        for it in items:
            for f in names:
                if public and f == 'key':
                    continue
                v = it[f]
                if f == 'trust':
                    out += bytes([v])
                elif f == 'attrs' and public:
                    out += fld(b''.join(entry(*e) for e in entries(v) if e[0] in (1, 2)))
                else:
                    out += fld(v)
    return out

if mode == 'attributes':
    by_label['Public Key Item']['attrs'] = (
        entry(3, CKA_ID, b'\xaa\xbb') + entry(2, CKA_LABEL, b'pub "key"') + entry(2, CKA_ID, b'\xcc\xdd'))
    by_label['Public Cert Item']['attrs'] = (
        entry(1, CKA_PRIVATE, b'\0') + entry(1, CKA_ID, b'\x01\x02') +
        entry(1, CKA_LABEL, 'café\a'.encode()))
    by_label['Private Cert Item']['attrs'] = entry(1, CKA_PRIVATE, b'\x01')
    section = encode(lists, True)
elif mode == 'mislabel':
    shown = copy.deepcopy(lists)
    shown[0][0]['label'] = b'Not The Key'
    section = encode(shown, True)
else:
    sys.exit('unknown mode ' + mode)
body = encode(lists, False)

nonce = os.urandom(12)
head = (b'\x89QRNKDB\n' + struct.pack('>HH', 3, 0) + b'\x06scrypt' + bytes([log2n]) +
        struct.pack('>II', r, p) + bytes([len(salt)]) + salt + bytes([12]) + nonce +
        bytes([32]) + check + struct.pack('>QII', generation + 1, len(body), len(section)))
head = head[:10] + struct.pack('>H', len(head) + 32) + head[12:]
head += hashlib.sha256(head).digest()
sealed = AESGCM(key).encrypt(nonce, body, head + section)
open(path + '.new', 'wb').write(head + section + sealed)
os.replace(path + '.new', path)
EOF
    cp pub.tok attributes.tok
    python3 kdbrewrite.py 5678 attributes.tok attributes || fail "kdbrewrite.py attributes failed"
    expect_status 0 list attributes.tok --pin-file newpin
    for want in \
      '^key label="Public Key Item" .* bits=256 ckaid=aabb ckalabel="pub \\"key\\"" id=[0-9a-f]{40}$' \
      '^cert label="Public Cert Item" .* bits=256 ckaid=0102 ckalabel="café\\x07" id=[0-9a-f]{40}$' \
      '^cert label="Private Cert Item" .* bits=256 id=[0-9a-f]{40}$'; do
      grep -Eq "$want" out || fail "list of the attributes lacks /$want/: $(cat out)"
    done
    expect_status 0 list attributes.tok --public
    # The key's own CKA_ID stays out of the section; the item marked
    # private is left out altogether.
    for want in \
      '^key label="Public Key Item" .* bits=256 ckaid=ccdd ckalabel="pub \\"key\\"" id=[0-9a-f]{40}$' \
      '^cert label="Public Cert Item" .* bits=256 ckaid=0102 ckalabel="café\\x07" id=[0-9a-f]{40}$'; do
      grep -Eq "$want" out || fail "list --public of the attributes lacks /$want/: $(cat out)"
    done
    grep -q 'Private Cert Item' out && fail "list --public shows the item marked private: $(cat out)"
    [ "$(wc -l <out)" -eq 3 ] || fail "list --public of the attributes: $(cat out)"
    cp out attributes_public
    # kdbtool's own write derives the same section and keeps the attributes.
    printf '5678\n5678\n' >samepins
    cp attributes.tok passwd.tok
    expect_status 0 passwd passwd.tok --pin-file samepins
    kdb list passwd.tok --public >out 2>err || fail "list --public after passwd: $(cat err)"
    diff attributes_public out >&2 || fail "passwd changed the public section's items"

    cp pub.tok mislabel.tok
    python3 kdbrewrite.py 5678 mislabel.tok mislabel || fail "kdbrewrite.py mislabel failed"
    expect_status 0 list mislabel.tok --public
    grep -q '^key label="Not The Key" ' out || fail "list --public of the mislabelled file: $(cat out)"
    expect_status 4 list mislabel.tok --pin-file newpin
    grep -q 'public section does not match the body' err || fail "mismatch not explained: $(cat err)"
  fi
fi

exit 0
