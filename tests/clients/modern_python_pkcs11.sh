#!/usr/bin/env bash
# python-pkcs11's own test suite on a modern slot, beside the same suite on a
# SoftHSM2 token made for the run: every test that passes on SoftHSM2 must
# pass here too, unless tests/clients/data/python_pkcs11_known.txt lists it
# (one test id a line, then the reason). Prints each module's counts, each
# listed test that passes here after all (so that its line can go), and for
# each difference not listed the test's failure. Tests the suite itself runs
# on SoftHSM2 only (it picks them by the module's file name) are not
# compared.
#
# The suite is run by run-python-pkcs11.sh, found in shared/peers/ beside
# the repository or beside the one it was cloned from
# (QRN_PYTHON_PKCS11_RUNNER overrides the path). It builds
# python-pkcs11's extension once into PP11_CACHE, by default
# python-pkcs11-build/ beside the module. The runner takes the token's PIN
# on its command line: it is this run's throwaway token's. The security
# officer's PIN of a token here is the token's PIN (the token file's
# password logs either user in).
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into the suite's python on
# this module; QRN_PYTHON_PKCS11_RUNNER, PP11_CACHE as above.
# Exit 77: no runner, SoftHSM2, cython3, gcc, openssl or a python3 module
# the suite needs missing.
set -euo pipefail

name=modern_python_pkcs11
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
known=$repo/tests/clients/data/python_pkcs11_known.txt
# The runner beside the repository, or beside the repository this one was
# cloned from (a clone made elsewhere for a clean build).
runner=${QRN_PYTHON_PKCS11_RUNNER:-}
if [ -z "$runner" ]; then
  runner=$repo/../shared/peers/run-python-pkcs11.sh
  origin=$(git -C "$repo" remote get-url origin 2>/dev/null || true)
  if [ ! -x "$runner" ] && [ -d "$origin" ]; then
    runner=$origin/../shared/peers/run-python-pkcs11.sh
  fi
fi
[ -x "$runner" ] || skip "no python-pkcs11 runner at $runner (set QRN_PYTHON_PKCS11_RUNNER)"
[ -f "$known" ] || fail "no list of known differences at $known"
need openssl gcc cython3 /usr/bin/python3 /usr/bin/python3-config
/usr/bin/python3 -c 'import pytest, asn1crypto, parameterized, cryptography' 2>/dev/null ||
  skip "Debian's python3 lacks pytest, asn1crypto, parameterized or cryptography"
need_paths module kdbtool
export PP11_CACHE=${PP11_CACHE:-$(dirname "$module")/python-pkcs11-build}
enter_work_dir
umask 077
make_token pp11 >/dev/null
use_tokeninfo modern
softhsm_token pp11 || skip "SoftHSM2 (softhsm2) not installed"

# The extension is built outside the sanitizer preload (the compilers are
# no clients); pytest --version loads no module.
"$runner" "$module" "$token_label" "$pin" --version >build.log 2>&1 || {
  cat build.log >&2
  fail "python-pkcs11 does not build"
}

# suite WHO MODULE LABEL PIN SO_PIN [PREFIX...]: the whole suite, pytest's
# output in WHO.log, each test's outcome in WHO.xml. pytest answers 0 or 1
# when it ran the tests; anything else (no tests, an internal error) fails.
# timeout only stops a hanging run. WHO_skip (an array, set by the caller)
# names tests left out of that run.
suite() {
  local who=$1 lib=$2 label=$3 user_pin=$4 so_pin=$5 rc=0
  shift 5
  local -n left_out="${who}_skip"
  local deselect=()
  for test in "${left_out[@]}"; do deselect+=(--deselect "$test"); done
  SO_PIN=$so_pin "$@" timeout 900 "$runner" "$lib" "$label" "$user_pin" tests -rA \
    "${deselect[@]}" --junitxml="$work/$who.xml" >"$who.log" 2>&1 || rc=$?
  if [ $rc -gt 1 ] || [ ! -s "$who.xml" ]; then
    tail -n 40 "$who.log" >&2
    fail "python-pkcs11's suite on $who exited $rc"
  fi
}
# SoftHSM2 2.6.1 itself crashes now and then in the suite's test of calls
# from several threads (a segmentation fault in the python process, seen
# once in a CI run); that run would tell nothing, so SoftHSM2 does without
# it. This module runs it, and it must pass here.
ours_skip=()
softhsm2_skip=(tests/test_threading.py::ThreadingTests::test_concurrency)
started=$SECONDS
# The module's own rules too (QRN_P11_PROFILE=modern): the suite expects
# later versions' answers before C_Initialize and after C_Finalize.
suite ours "$module" "$token_label" "$pin" "$pin" "${module_env[@]}" QRN_P11_PROFILE=modern
suite softhsm2 "$softhsm_module" pp11 "$softhsm_pin" "$softhsm_so_pin" env
echo "$name: both runs took $((SECONDS - started)) s"

cat >compare.py <<'EOF'
# compare.py OURS.xml SOFTHSM2.xml KNOWN: each module's counts, then every
# test that passes on SoftHSM2 and not here; exits 1 when one is not in
# KNOWN.
import os
import sys
import xml.etree.ElementTree as ET

name = "modern_python_pkcs11"


def outcomes(path):
    """test id -> (passed|failed|skipped, message) from pytest's junit xml."""
    found = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        module, _, cls = case.get("classname").rpartition(".")
        test = "%s.py::%s::%s" % (module.replace(".", "/"), cls, case.get("name"))
        outcome, message = "passed", ""
        for child in case:
            if child.tag in ("failure", "error"):
                outcome, message = "failed", child.get("message", "")
            elif child.tag == "skipped" and outcome == "passed":
                outcome, message = "skipped", child.get("message", "")
        found[test] = (outcome, " ".join(message.split()))
    return found


def counts(results):
    kinds = [o for o, _ in results.values()]
    return "passed %d, failed %d, skipped %d (of %d)" % (
        kinds.count("passed"), kinds.count("failed"), kinds.count("skipped"), len(kinds))


ours, peer = outcomes(sys.argv[1]), outcomes(sys.argv[2])
known = {}
for line in open(sys.argv[3], encoding="utf-8"):
    line = line.strip()
    if line and not line.startswith("#"):
        test, _, reason = line.partition(" ")
        known[test] = reason.strip()

print("%s: this module, modern slot: %s" % (name, counts(ours)))
print("%s: SoftHSM2: %s" % (name, counts(peer)))

unexpected, expected, uncompared = [], 0, []
for test in sorted(peer):
    if peer[test][0] != "passed":
        continue
    outcome, message = ours.get(test, ("absent", "not run"))
    if outcome == "passed":
        continue
    if outcome == "skipped" and "SoftHSMv2 only" in message:
        uncompared.append(test)
    elif test in known:
        expected += 1
    else:
        unexpected.append((test, outcome, message))

for test in sorted(known):
    if test not in ours and test not in peer:
        print("%s: listed as known, not in the suite: %s" % (name, test))
    elif ours.get(test, ("",))[0] == "passed":
        print("%s: listed as known (%s) but passes here now: %s" % (name, known[test], test))
for test in uncompared:
    print("%s: not compared, the suite runs it on SoftHSM2 only: %s" % (name, test))
for test in sorted(ours):
    if ours[test][0] == "failed" and peer.get(test, ("",))[0] != "passed":
        print("%s: fails here, does not pass on SoftHSM2 either: %s" % (name, test))
print("%s: known differences (%s): %d" % (name, sys.argv[3].rsplit("/", 1)[-1], expected))
# Tests SoftHSM2 did not run must pass here on their own.
for test in os.environ.get("PP11_MUST_PASS_HERE", "").split():
    outcome, message = ours.get(test, ("absent", "not run"))
    if outcome != "passed":
        unexpected.append((test, outcome, message))

for test, outcome, message in unexpected:
    print("%s: passes on SoftHSM2, %s here: %s: %s" % (name, outcome, test, message[:300]),
          file=sys.stderr)
if unexpected:
    print("%s: %d tests pass on SoftHSM2 and not here, and are not known differences"
          % (name, len(unexpected)), file=sys.stderr)
    sys.exit(1)
EOF

PP11_MUST_PASS_HERE="${softhsm2_skip[*]}" /usr/bin/python3 compare.py ours.xml softhsm2.xml "$known" ||
  fail "python-pkcs11's suite: tests that pass on SoftHSM2 fail or skip on a modern slot"
echo "$name: ok"
