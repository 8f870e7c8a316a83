#!/usr/bin/env bash
# p11bench in its quick mode against SoftHSM2: it must finish, print a line
# for every workload and find nothing wrong with SoftHSM2's output (its own
# checks against OpenSSL). No figure is looked at.
#
# Environment: QRN_MODULE (p11bench is looked for next to it). Exit 77:
# SoftHSM2 or p11bench missing.
set -uo pipefail

name=p11bench_smoke
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

softhsm=/usr/lib/softhsm/libsofthsm2.so
[ -e "$softhsm" ] || skip "$softhsm not installed"
: "${QRN_MODULE:?QRN_MODULE must name the module}"
bench=$(dirname "$QRN_MODULE")/p11bench
[ -x "$bench" ] || skip "$bench not built"

enter_work_dir
(umask 077 && printf 'smoke-%s\n' "$RANDOM$RANDOM" >pin)
unset SOFTHSM2_CONF

# SoftHSM2 is not built with the sanitizers; its leaks are not ours.
ASAN_OPTIONS="$foreign_asan_options" \
  "$bench" "$softhsm" --setup-softhsm "$work/softhsm" --pin-file pin --quick >out 2>err
rc=$?
[ "$rc" -eq 0 ] || {
  cat out err >&2
  fail "p11bench exited $rc"
}

for line in \
  "RSA-2048 sign CKM_SHA1_RSA_PKCS" \
  "RSA-2048 sign CKM_RSA_PKCS" \
  "ECDSA P-256 sign CKM_ECDSA_SHA256" \
  "ECDSA P-256 sign CKM_ECDSA," \
  "RSA-2048 key-pair generation" \
  "AES-128-CBC-PAD encrypt 1 MiB, 1 part" \
  "AES-128-CBC-PAD encrypt 1 MiB, 16 x 64 KiB" \
  "AES-256-GCM encrypt 1 MiB, 1 part" \
  "SHA-256 digest 1 MiB" \
  "HMAC-SHA256 sign 64 B" \
  "object search among 100 objects" \
  "object search among 1000 objects" \
  "object search among 10000 objects"; do
  grep -qF -- "$line" out || {
    cat out >&2
    fail "no line for \"$line\""
  }
done
if grep -E "does not verify|differ(s)? from OpenSSL|expected 1|not checked|C_DestroyObject failed" out >&2; then
  fail "p11bench found SoftHSM2's output wrong"
fi

# The thread table: two threads at once on SoftHSM2 (which needs the
# locking flag p11bench passes at C_Initialize), every cell a figure.
ASAN_OPTIONS="$foreign_asan_options" \
  "$bench" "$softhsm" --setup-softhsm "$work/softhsm" --pin-file pin --threads 1,2 --quick \
  >threads.out 2>threads.err || {
  cat threads.out threads.err >&2
  fail "p11bench --threads failed"
}
grep -qE '^RSA-2048 CKM_SHA1_RSA_PKCS, one key: softhsm2[[:space:]]+[0-9.]+[[:space:]]+[0-9.]+$' \
  threads.out || {
  cat threads.out >&2
  fail "no RSA figures of two threads"
}

# A bad command line is refused with status 2, and --help names the options.
"$bench" --seconds 0 "$softhsm" >/dev/null 2>&1
[ $? -eq 2 ] || fail "--seconds 0 not refused with status 2"
"$bench" --threads 0 "$softhsm" >/dev/null 2>&1
[ $? -eq 2 ] || fail "--threads 0 not refused with status 2"
"$bench" --help >help || fail "--help failed"
for opt in --compare --pin-file --seconds --quick --markdown --setup-softhsm --threads; do
  grep -qF -- "$opt" help || fail "--help does not mention $opt"
done
exit 0
