#!/usr/bin/env bash
# kdbtool from the command line: create, list, passwd, refusals and the
# rule that a PIN never comes from the command line.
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

exit 0
