#!/usr/bin/env bash
# kdbtool init, delete, rename, export-p12, check, --version and the help
# of each command, as a user runs them: init into a home found from the
# environment, the module (through pkcs11-tool) using what init made, the
# items seen again through kdbtool list and the module, a PKCS#12 export
# read back by openssl and imported into another file.
# Exit 77: openssl or pkcs11-tool missing.
set -uo pipefail

name=kdbtool_edit.sh fail_word=
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$here/lib/common.sh"

need openssl pkcs11-tool
need_paths module kdbtool
enter_work_dir

printf '1234\n' >pin
printf 'p12-pass\n' >pass
unset VIRARAPKCS11DRIVER_HOME QRN_P11_TOKINFO QRN_P11_TOKEN_FILE QRN_P11_PROFILE

# kdbtool as a user with nothing but PATH and the given variables set.
as_user() { env -i PATH="$PATH" "$@"; }

# --- version and help --------------------------------------------------
expect_status 0 --version
grep -qE '^kdbtool \(qrnp11d\) [0-9]+\.[0-9]+' out || fail "--version: $(cat out)"
for cmd in init delete rename export-p12 check; do
  expect_status 0 --help
  grep -q "^  $cmd " out || fail "--help does not list $cmd"
  expect_status 0 "$cmd" --help
  grep -q "^usage: kdbtool $cmd" out || fail "$cmd --help: $(cat out)"
done
expect_status 2 rename db.tok onlyone --pin-file pin
grep -q 'NEW' err || fail "a missing argument is not named: $(cat err)"
expect_status 2 delete db.tok x --home here --pin-file pin
grep -q -- '--home' err || fail "a foreign option is not named: $(cat err)"
expect_status 2 export-p12 db.tok x --pin-file pin
grep -q -- '--out' err || fail "export-p12 without --out: $(cat err)"

# --- init: the data directory of a user without settings ----------------
as_user HOME="$work/home" "$kdbtool" init --label "Init Token" --profile modern \
  --pin-file pin --kdf-log2n 10 >out 2>err || fail "init into HOME: $(cat err)"
dir=$work/home/.local/share/qrnp11d
[ -f "$dir/qrncmspkcs11.tok" ] && [ -f "$dir/tokeninfo" ] || fail "init made: $(ls -R home)"
[ "$(stat -c %a "$dir")" = 700 ] || fail "the made directory has mode $(stat -c %a "$dir")"
grep -qxF 'KDB=qrncmspkcs11.tok' "$dir/tokeninfo" || fail "tokeninfo: $(cat "$dir/tokeninfo")"
grep -qxF 'Label=Init Token' "$dir/tokeninfo" || fail "tokeninfo: $(cat "$dir/tokeninfo")"
grep -qxF 'Profile=modern' "$dir/tokeninfo" || fail "tokeninfo: $(cat "$dir/tokeninfo")"
grep -qF "VIRARAPKCS11DRIVER_HOME=$dir" out || fail "init does not say how to find it: $(cat out)"

# XDG_DATA_HOME wins over HOME; a refusal leaves both files as they were
# and nothing else behind.
as_user HOME="$work/home" XDG_DATA_HOME="$work/xdg" "$kdbtool" init --pin-file pin \
  --kdf-log2n 10 >out 2>err || fail "init into XDG_DATA_HOME: $(cat err)"
[ -f xdg/qrnp11d/qrncmspkcs11.tok ] || fail "XDG_DATA_HOME not used: $(ls -R xdg home)"
grep -q '^Label=' xdg/qrnp11d/tokeninfo && fail "a Label line without --label"
before=$(sha256sum "$dir"/*)
as_user HOME="$work/home" "$kdbtool" init --pin-file pin --kdf-log2n 10 >out 2>err \
  && fail "init replaced a token"
grep -q 'already exists' err || fail "refusal gives no cause: $(cat err)"
[ "$(sha256sum "$dir"/*)" = "$before" ] || fail "a refused init changed the files"
mkdir lone && : >lone/tokeninfo
as_user HOME="$work/home" "$kdbtool" init --home "$work/lone" --pin-file pin --kdf-log2n 10 \
  >out 2>err && fail "init beside an existing tokeninfo"
[ "$(ls lone)" = tokeninfo ] && [ ! -s lone/tokeninfo ] || fail "refused init left: $(ls lone)"

# --- the module finds and opens the made token --------------------------
tok=$dir/qrncmspkcs11.tok
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.pem -out rsa.crt -subj /CN=signer \
  -days 30 2>/dev/null || fail "openssl made no key"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.pem \
  -out ec.crt -subj /CN=other -days 30 2>/dev/null || fail "openssl made no EC key"
kdb import "$tok" rsa.pem rsa.crt --label signer --pin-file pin >/dev/null || fail "import rsa"
kdb import "$tok" ec.pem ec.crt --label other --pin-file pin >/dev/null || fail "import ec"

p11_objects() {
  "${module_env[@]}" PIN=1234 VIRARAPKCS11DRIVER_HOME="$dir" pkcs11-tool --module "$module" \
    --login --pin env:PIN \
    -O >objects 2>p11err || fail "pkcs11-tool on the made token: $(cat p11err)"
}
p11_objects
grep -q 'Init Token' <("${module_env[@]}" VIRARAPKCS11DRIVER_HOME="$dir" pkcs11-tool --module "$module" -L) \
  || fail "the slot of the made tokeninfo is not offered"

# --- rename and delete, seen by kdbtool and the module -------------------
expect_status 0 rename "$tok" signer "Signing Key" --pin-file pin
expect_status 1 rename "$tok" "Signing Key" other --pin-file pin
grep -q 'already labelled' err || fail "a taken NEW label: $(cat err)"
expect_status 1 delete "$tok" "no such" --pin-file pin
grep -q 'no item is labelled' err || fail "an unknown label: $(cat err)"
expect_status 0 delete "$tok" other --pin-file pin
expect_status 0 list "$tok" --pin-file pin
[ "$(grep -c '^key ' out)" = 1 ] && grep -q '^key label="Signing Key"' out \
  || fail "list after rename and delete: $(cat out)"
p11_objects
[ "$(grep -c 'label: *Signing Key$' objects)" = 3 ] \
  || fail "the module's objects do not carry the new label: $(cat objects)"
grep -q 'label: *\(other\|signer\)' objects && fail "the module still shows an old item: $(cat objects)"

# --- export-p12: read back by openssl, imported into another file --------
expect_status 1 export-p12 "$tok" "no such" --out x.p12 --pin-file pin --pass-file pass
[ ! -e x.p12 ] || fail "a refused export left a file"
expect_status 0 export-p12 "$tok" "Signing Key" --out k.p12 --pin-file pin --pass-file pass
[ "$(stat -c %a k.p12)" = 600 ] || fail "k.p12 has mode $(stat -c %a k.p12)"
openssl pkcs12 -info -noout -in k.p12 -passin file:pass >info 2>&1 || fail "openssl: $(cat info)"
grep -q 'MAC: sha256' info || fail "MAC: $(cat info)"
[ "$(grep -c 'PBES2, PBKDF2, AES-256-CBC.*hmacWithSHA256' info)" = 2 ] || fail "bags: $(cat info)"
openssl pkcs12 -info -noout -in k.p12 -passin pass:wrong >/dev/null 2>&1 \
  && fail "the PKCS#12 file opens with a wrong password"
expect_status 1 export-p12 "$tok" "Signing Key" --out k.p12 --pin-file pin --pass-file pass
kdb create other.tok --pin-file pin --kdf-log2n 10 >/dev/null || fail "create other.tok"
kdb import other.tok k.p12 --source-pass-file pass --pin-file pin >out 2>err \
  || fail "import of the export: $(cat err)"
grep -q 'key label="Signing Key" subject="CN=signer"' out || fail "re-import: $(cat out)"
# The key that came back signs as the original (RSA PKCS#1 v1.5 is
# deterministic).
kdb export-p12 other.tok "Signing Key" --out back.p12 --pin-file pin --pass-file pass >/dev/null \
  || fail "export from the other file"
openssl pkcs12 -in back.p12 -passin file:pass -nocerts -nodes -out back.pem 2>/dev/null \
  || fail "openssl cannot read back.p12"
echo 'message to sign' >msg
openssl dgst -sha256 -sign rsa.pem -out want.sig msg || fail "openssl sign"
openssl dgst -sha256 -sign back.pem -out got.sig msg || fail "openssl sign with the exported key"
cmp -s want.sig got.sig || fail "the exported key signs differently"
kdb export-cert other.tok "Signing Key" --pin-file pin | cmp -s - <(openssl x509 -in rsa.crt) \
  || fail "the certificate did not come back"

# --- renames at once: each builds on the others' content ----------------
# Eight processes rename eight items of one file at the same time. Each
# must re-read the file under its lock: one that wrote what it read before
# would undo the renames committed meanwhile.
kdb create many.tok --pin-file pin --kdf-log2n 10 >/dev/null || fail "create many.tok"
for i in 1 2 3 4 5 6 7 8; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "m$i.pem" \
    -out "m$i.crt" -subj "/CN=item $i" -days 30 2>/dev/null || fail "openssl made no key $i"
done
kdb import many.tok m1.crt m2.crt m3.crt m4.crt m5.crt m6.crt m7.crt m8.crt --pin-file pin \
  >/dev/null || fail "import of the eight certificates"
pids=()
for i in 1 2 3 4 5 6 7 8; do
  "$kdbtool" rename many.tok "item $i" "renamed $i" --pin-file pin >"rename$i.out" 2>&1 &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "rename $((i + 1)) at once: $(cat "rename$((i + 1)).out")"
done
expect_status 0 list many.tok --pin-file pin
for i in 1 2 3 4 5 6 7 8; do
  grep -q "label=\"renamed $i\"" out || fail "a rename was lost: $(cat out)"
done
[ "$(grep -c 'label="renamed' out)" = 8 ] || fail "list after the renames: $(cat out)"

# --- check -------------------------------------------------------------
expect_status 0 check "$tok" --pin-file pin
grep -qx 'ok key "Signing Key"' out || fail "check: $(cat out)"
expect_status 3 check "$tok" --pin-file pass
expect_status 4 check missing.tok --pin-file pin

echo "$name: ok"
