#!/usr/bin/env bash
# Benchmarks this project's module against OpenSSL and SoftHSM2 on two
# throwaway tokens made in a temporary directory (removed afterwards):
#   bench/run.sh [p11bench options...]      e.g. bench/run.sh --markdown
#   KEY_CACHE=true bench/run.sh [--token-keys]   the module with KeyCache=true
# BUILD_DIR (default: build/ of the repository) holds p11bench, kdbtool and
# libqrnp11d.so; SOFTHSM2_MODULE overrides the SoftHSM2 library.
# P11BENCH_WRAPPER runs p11bench under a tool, e.g. for instruction counts:
#   P11BENCH_WRAPPER="valgrind --tool=callgrind --callgrind-out-file=$PWD/cg.out" \
#     BUILD_DIR=build-rel bench/run.sh --only 'ECDSA P-256 sign CKM_ECDSA_SHA256' --seconds 0.2
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
softhsm=${SOFTHSM2_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
for f in "$build/p11bench" "$build/kdbtool" "$build/libqrnp11d.so"; do
  [ -e "$f" ] || { echo "run.sh: $f missing; build first (cmake --build $build)" >&2; exit 1; }
done
[ -e "$softhsm" ] || { echo "run.sh: $softhsm missing (Debian package softhsm2)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A random PIN kept in a file, never on a command line.
(umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$work/pin" && echo >>"$work/pin")

mkdir "$work/qrn"
"$build/kdbtool" create "$work/qrn/qrncmspkcs11.tok" --label bench --pin-file "$work/pin" >/dev/null
"$build/kdbtool" create "$work/qrn/modern.tok" --label bench-modern --public-section \
  --pin-file "$work/pin" >/dev/null
export VIRARAPKCS11DRIVER_HOME=$work/qrn
unset QRN_P11_TOKINFO QRN_P11_TOKEN_FILE QRN_TRACE_FILE QRN_TRACE_LEVEL QRN_P11_PROFILE

# Two slots. Slot 1 is the default slot as before (classic, the default
# token file): every workload but the secret-key ones runs there, so their
# figures stay comparable with earlier runs. Slot 2 is a modern slot for
# AES-256-GCM and the HMAC with a key, which a classic slot does not offer.
# KEY_CACHE=true: slot 1 keeps converted private keys (KeyCache=true), the
# signature keys' session objects, or with --token-keys token objects.
{
  echo "KDB=qrncmspkcs11.tok"
  if [ "${KEY_CACHE:-}" = true ]; then echo "KeyCache=true"; fi
  printf '\nLabel=bench-modern\nKDB=modern.tok\nProfile=modern\n'
} >"$work/qrn/tokeninfo"

# The module removes a stray password file in its current directory; keep
# that confined to the scratch directory.
cd "$work"
# --slot 1: p11bench would otherwise take the first slot that says it is
# initialised, the modern one.
${P11BENCH_WRAPPER:-} "$build/p11bench" "$build/libqrnp11d.so" --slot 1 --secret-slot 2 \
  --compare "$softhsm" --setup-softhsm "$work/softhsm" --pin-file "$work/pin" "$@"
