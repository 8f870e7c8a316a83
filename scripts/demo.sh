#!/usr/bin/env bash
# A short tour of the module with OpenSC's pkcs11-tool: builds the project
# when needed, makes a throwaway token file, and talks to the module.
set -Eeuo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QRN_BUILD_DIR:-$repo/build}
module=$build/libqrnp11d.so
kdbtool=$build/kdbtool

say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

command -v pkcs11-tool >/dev/null 2>&1 \
  || fail "pkcs11-tool is missing (package opensc); run scripts/install-deps.sh"

if [ ! -f "$build/build.ninja" ]; then
  say "Configuring the build in $build"
  cmake -S "$repo" -B "$build" -G Ninja >/dev/null
fi
say "Building the module and kdbtool (cmake --build)"
cmake --build "$build" --target qrnp11d kdbtool >/dev/null \
  || fail "the build failed; run 'cmake --build $build' to see why"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'echo "demo: the step above failed" >&2' ERR
# Everything happens in the scratch directory, which is removed on exit.
cd "$work"

say "Creating a token file with kdbtool (label \"demo\", PIN in a file only we can read)"
pin="demo-$RANDOM$RANDOM"
(umask 077 && printf '%s\n' "$pin" >pin)
"$kdbtool" create qrncmspkcs11.tok --label demo --pin-file pin --kdf-log2n 12 \
  || fail "kdbtool could not create the token file"
ls -l "$work/qrncmspkcs11.tok"

# The module looks for its files in VIRARAPKCS11DRIVER_HOME; without a
# token-information file there it offers one slot, whose token file is
# qrncmspkcs11.tok in that directory.
export VIRARAPKCS11DRIVER_HOME=$work
unset QRN_P11_TOKINFO QRN_P11_TOKEN_FILE

p11() { pkcs11-tool --module "$module" "$@"; }

say "Asking the module who it is (pkcs11-tool -I)"
p11 -I

say "The module lists one slot, holding the software token (pkcs11-tool -L)"
echo "(pkcs11-tool calls the token \"uninitialized\": Cryptoki 2.0 has no flag saying otherwise)"
p11 -L

say "Token details; until someone logs in, the token shows its configured label (pkcs11-tool -L -v)"
p11 -L -v

say "The mechanisms the token offers (pkcs11-tool -M)"
p11 -M

# pkcs11-tool reads the PIN from an environment variable named after
# "env:", so it does not appear in the process list.
export QRN_DEMO_PIN=$pin
say "Logging in with the PIN, which opens the encrypted key database, and drawing 16 random bytes"
p11 --login --pin env:QRN_DEMO_PIN --generate-random 16 -o random.bin
od -An -tx1 random.bin

say "Generating an EC P-256 key pair on the token; the module stores it in the key database"
p11 --login --pin env:QRN_DEMO_PIN --keypairgen --key-type EC:prime256v1 --label demo-key \
  2>&1 | grep -v -e 'warning:' -e '^$'

say "A second process logs in and finds the key pair again (pkcs11-tool -O)"
p11 --login --pin env:QRN_DEMO_PIN -O 2>&1 | grep -v -e 'warning:' -e '^$'
echo "What kdbtool reads from the token file:"
"$kdbtool" list qrncmspkcs11.tok --pin-file pin

say "A wrong PIN does not open the key database: the module answers CKR_PIN_INCORRECT"
QRN_DEMO_PIN="not-$pin"
if out=$(p11 --login --pin env:QRN_DEMO_PIN --generate-random 16 -o wrong.bin 2>&1); then
  printf '%s\n' "$out"
  fail "the login with a wrong PIN succeeded"
fi
printf '%s\n' "$out"
grep -q CKR_PIN_INCORRECT <<<"$out" || fail "expected CKR_PIN_INCORRECT"

say "Done: the temporary directory and its token file are removed now"
