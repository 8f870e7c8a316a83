# shellcheck shell=bash
# The set-up the client scripts (tests/clients/*.sh) share. Each script sets
# name (the first word of its messages) and sources this file:
#
#   name=pkcs11_tool
#   . "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
#
# Sourcing defines functions and variables only: nothing runs, no directory
# or environment variable changes until a function is called. It works with
# and without set -e, and under set -u.
#
# Messages
#   fail WORDS...          "$name: FAIL: WORDS" on stderr, exit 1; a script
#                          that sets fail_word= (empty) before sourcing gets
#                          "$name: WORDS"
#   skip WORDS [WHAT]      "$name: WORDS, skipping[ WHAT]" on stdout, exit 77
#   have PROGRAM           whether PROGRAM is installed
#   need PROGRAM...        skip unless every PROGRAM is installed
#   skipped                the parts a script of several parts left out, one
#                          "PART (why)" entry each (empty at first)
#   part PART FUNCTION [ARG...]
#                          FUNCTION ARG... in a subshell under set -e; when
#                          it fails (fail, or a command's error), PART joins
#                          failed_parts and the script goes on: one broken
#                          flow does not hide the others. What FUNCTION sets
#                          stays in its subshell; a process it started and
#                          named to kill_at_exit is killed when it ends
#   attempt FUNCTION [ARG...]
#                          FUNCTION ARG... as part runs it (a subshell under
#                          set -e, its processes ended with it), its exit
#                          status in $attempt_status; nothing joins
#                          failed_parts
#   finish_parts           "$name: FAIL: PART" for each entry of
#                          failed_parts, then exit 1 when there is one; else
#                          "$name: skipped: PART" for each entry of skipped,
#                          then exit 77 when there is one; else "$name: ok"
# Paths (from the environment ctest sets, tests/CMakeLists.txt)
#   need_paths WHAT...     WHAT: module, kdbtool, unfinalized_client. Every
#                          variable named must be set (else the shell stops),
#                          then every file must exist (else fail); sets
#                          $module, $kdbtool, $unfinalized_client to the
#                          absolute paths
# Scratch
#   enter_work_dir         $work: a fresh temporary directory, removed at
#                          exit, made the current directory (the module
#                          removes a stray password file in its current
#                          directory: that stays confined to the scratch)
#   kill_at_exit VAR...    at exit, before $work goes, kill the process whose
#                          id variable VAR holds then (nothing when empty)
# The token
#   make_token LABEL       $pin = "LABEL-<random>", also in the file pin (mode
#                          0600) and exported as QRN_TEST_PIN (clients take
#                          it from the environment, off the command line);
#                          the token file tok.tok labelled LABEL under it,
#                          made by kdbtool with cheap key derivation
#                          (kdbtool's report on stdout); $token_label is
#                          LABEL
#   use_tokeninfo [PROFILE]
#                          the module's home is $work, where tokeninfo is
#                          written by write_tokeninfo (with PROFILE when
#                          given); no configuration or trace setting from
#                          the caller's environment
#   use_default_slot       the module's home is $work, one default slot (no
#                          token-information file) on tok.tok; no trace
#   write_tokeninfo FILE [modern|classic]
#                          FILE: KDB=tok.tok, TokenFlags 0x40D (the default
#                          flags and CKF_TOKEN_INITIALIZED, without which
#                          pkcs11-tool refuses to sign and libp11 finds no
#                          token to take keys from). With modern instead:
#                          KDB=tok.tok, Label=$token_label, Profile=modern
#                          and no TokenFlags line, so that clients see the
#                          profile's own default flags; the label keeps the
#                          token's name the same before and after a login.
#                          With classic: that slot as a classic one, for a
#                          contrast (no Profile line, TokenFlags 0x40D, the
#                          same label, so the same URLs find it)
#   import_key FILE LABEL  kdbtool import of FILE (a key, PEM or DER) into
#                          tok.tok as LABEL
#   key_id LABEL           the key identifier (hex) kdbtool lists for the
#                          key item LABEL of tok.tok
# Programs that load the module
#   module_env             the command prefix (env and its assignments) for
#                          a program not built with the sanitizers: when
#                          QRN_SANITIZER_PRELOAD is set (the module was built
#                          with them) it preloads their runtimes, with
#                          ASAN_OPTIONS=$foreign_asan_options
#   foreign_asan_options   ASAN_OPTIONS with leak detection off (the leaks of
#                          a foreign program are not ours to judge)
#   with_module [SECONDS] CMD...
#                          CMD (a program, not a function) under module_env,
#                          for at most SECONDS when given: one exec chain
#                          (env, timeout, CMD), so one started in the
#                          background is ended by its pid
#   p11 OPTION...          with_module $p11_timeout (when set) pkcs11-tool
#                          --module $module
#   p11_login OPTION...    p11 logged in with the PIN of QRN_TEST_PIN
#   p11_run [--login] WHAT OPTION...
#                          p11 (p11_login with --login), its output in $out;
#                          on failure the output on stderr, then
#                          fail "pkcs11-tool OPTION... (WHAT) failed"
#   run WHAT CMD...        CMD, its output in $out; on failure the output on
#                          stderr, then fail "WHAT: CMD... failed"
#   expect_in WHAT PATTERN the output in $out has a line matching the
#                          extended regular expression PATTERN; else $out on
#                          stderr and fail "WHAT: no line matching ..."
#   expect_verified WHAT CMD...
#                          run CMD (a signature check: openssl dgst -verify,
#                          pkeyutl -verify, ...), whose output must say
#                          "Verified OK" or "Signature Verified Successfully"
#   expect_refused WHAT CMD...
#                          CMD must fail (a check of a signature over other
#                          data, say)
#   write_engine_conf ENGINE
#                          engine.cnf: an OpenSSL configuration of our own
#                          loading the libp11 engine ENGINE (a path) for
#                          $module with the PIN $pin (off the command line;
#                          no system-wide engine setting can point the engine
#                          at another module)
#   field_of LABEL FIELD   the value of "FIELD:" in the block of the object
#                          labelled LABEL of pkcs11-tool -O output in $out
#   p256_spki POINT FILE   FILE: the DER SubjectPublicKeyInfo of the P-256
#                          key whose CKA_EC_POINT is POINT (the hex of its
#                          DER OCTET STRING, as pkcs11-tool -O shows it), made
#                          by openssl: the public key of a token EC key
#                          without pkcs11-tool --read-object, which Debian 12's
#                          pkcs11-tool cannot do under the sanitizer preload
#                          (it reads memory it has freed itself)
#   start_ssh_agent        an ssh-agent on $work/agent.sock that may load only
#                          $module ($SSH_AUTH_SOCK exported, its pid in
#                          $agent_pid, the caller kills it), an askpass
#                          script giving the PIN file's first line; under the
#                          sanitizers its ssh-pkcs11-helper runs through a
#                          wrapper that preloads them. Returns 1 (nothing
#                          started) when there is no helper to wrap
#   pykcs11_python         $python: a python3 that imports PyKCS11, Debian's
#                          /usr/bin/python3 first (python3-pykcs11 is not seen
#                          by a python3 of pyenv or a virtual environment
#                          earlier in PATH); empty when there is none
# A peer module
#   softhsm_token LABEL    a SoftHSM2 token labelled LABEL in $work/softhsm
#                          (SOFTHSM2_CONF exported, naming
#                          $work/softhsm2.conf): $softhsm_module the module,
#                          $softhsm_slot the token's slot id, $softhsm_pin
#                          (also in the file softhsm.pin, mode 0600) and
#                          $softhsm_so_pin random PINs. Returns 1 (nothing
#                          made) when SoftHSM2 is not installed; fails when
#                          softhsm2-util cannot make the token
# Servers
#   free_port              a TCP port on 127.0.0.1 that nothing listens on
#                          now (needs python3)
#   wait_for WHAT PID FILE PATTERN
#                          until FILE has a line matching PATTERN (a server's
#                          "listening" line); fail with FILE when process PID
#                          ends first or after 60 s. FILE must not exist
#                          before the server starts (it may be looked at
#                          before the server's redirection truncates it)
# kdbtool
#   kdb ARG...             kdbtool
#   expect_status STATUS ARG...
#                          kdbtool, stdin /dev/null, stdout in the file out
#                          and stderr in err; fails unless it exits STATUS
#   kdb_items              the items kdbtool lists in tok.tok with the PIN
#                          file pin, "<kind> <label>" a line, sorted; at most
#                          $kdbtool_timeout seconds when that is set
#   pty_answer PROMPT ANSWERS PROGRAM ARG...
#                          PROGRAM on a pseudo-terminal that types the next
#                          of the comma-separated ANSWERS whenever it has
#                          shown PROMPT once more; prints what the terminal
#                          showed, exits with PROGRAM's status (needs python3)

# The variables set here are for the scripts that source this file.
# shellcheck disable=SC2034
: "${name:?name must be set before sourcing common.sh}"
clients_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# ---- messages ---------------------------------------------------------------

fail() {
  echo "$name: ${fail_word-FAIL: }$*" >&2
  exit 1
}

skip() {
  echo "$name: $1, skipping${2:+ $2}"
  exit 77
}

have() { command -v "$1" >/dev/null 2>&1; }

need() {
  local program
  for program; do
    have "$program" || skip "$program not installed"
  done
}

skipped=()
failed_parts=()
attempt() {
  local errexit=
  [[ $- == *e* ]] && errexit=1
  # The subshell must not run as part of a || list, where set -e is void.
  set +e
  (
    set -e
    # A process the part started ends with the part; one started before
    # (whose id the variable held already) is left to the script.
    # shellcheck disable=SC2030  # read by the subshell's own exit trap
    common_kill_before=()
    local var
    for var in "${common_kill_at_exit[@]}"; do common_kill_before+=("${!var:-}"); done
    trap common_kill_started EXIT
    "$@"
  )
  attempt_status=$?
  [ -n "$errexit" ] && set -e
  return 0
}

part() {
  local what=$1
  shift
  attempt "$@"
  [ "$attempt_status" -eq 0 ] || failed_parts+=("$what")
  return 0
}

finish_parts() {
  if [ ${#failed_parts[@]} -gt 0 ]; then
    local failed
    for failed in "${failed_parts[@]}"; do echo "$name: FAIL: $failed" >&2; done
    exit 1
  fi
  if [ ${#skipped[@]} -gt 0 ]; then
    local part
    for part in "${skipped[@]}"; do echo "$name: skipped: $part"; done
    exit 77
  fi
  echo "$name: ok"
}

# ---- paths --------------------------------------------------------------------

need_paths() {
  local what
  for what; do
    case $what in
      module) : "${QRN_MODULE:?QRN_MODULE must name the module}" ;;
      kdbtool) : "${QRN_KDBTOOL:?QRN_KDBTOOL must name kdbtool}" ;;
      unfinalized_client)
        : "${QRN_UNFINALIZED_CLIENT:?QRN_UNFINALIZED_CLIENT must name unfinalized_client}" ;;
      *) fail "need_paths: no path called $what" ;;
    esac
  done
  for what; do
    case $what in
      module)
        [ -f "$QRN_MODULE" ] || fail "module $QRN_MODULE not found"
        module=$(realpath "$QRN_MODULE")
        ;;
      kdbtool)
        [ -x "$QRN_KDBTOOL" ] || fail "kdbtool $QRN_KDBTOOL not found"
        kdbtool=$(realpath "$QRN_KDBTOOL")
        ;;
      unfinalized_client)
        [ -x "$QRN_UNFINALIZED_CLIENT" ] ||
          fail "unfinalized_client $QRN_UNFINALIZED_CLIENT not found"
        unfinalized_client=$(realpath "$QRN_UNFINALIZED_CLIENT")
        ;;
    esac
  done
}

# ---- scratch ------------------------------------------------------------------

common_kill_at_exit=()
kill_at_exit() { common_kill_at_exit+=("$@"); }

common_kill() {
  local var
  for var in "${common_kill_at_exit[@]}"; do
    if [ -n "${!var:-}" ]; then kill "${!var}" 2>/dev/null || true; fi
  done
}

common_kill_started() {
  local i var
  # shellcheck disable=SC2031  # set in the same subshell, by part
  for i in "${!common_kill_at_exit[@]}"; do
    var=${common_kill_at_exit[$i]}
    if [ -n "${!var:-}" ] && [ "${!var}" != "${common_kill_before[$i]}" ]; then
      kill "${!var}" 2>/dev/null || true
    fi
  done
}

common_cleanup() {
  common_kill
  rm -rf "$work"
}

enter_work_dir() {
  work=$(mktemp -d)
  trap common_cleanup EXIT
  cd "$work" || exit 1
}

# ---- the token ------------------------------------------------------------------

make_token() {
  pin="$1-$RANDOM$RANDOM"
  (umask 077 && printf '%s\n' "$pin" >pin)
  "$kdbtool" create tok.tok --label "$1" --pin-file pin --kdf-log2n 10 ||
    fail "kdbtool could not create the token file"
  export QRN_TEST_PIN="$pin"
  token_label=$1
}

write_tokeninfo() {
  case ${2:-} in
    '') printf 'TokenFlags=0x40D\nKDB=tok.tok\n' >"$1" ;;
    modern) printf 'Profile=modern\nLabel=%s\nKDB=tok.tok\n' "${token_label:?make_token first}" >"$1" ;;
    classic) printf 'TokenFlags=0x40D\nLabel=%s\nKDB=tok.tok\n' "${token_label:?make_token first}" >"$1" ;;
    *) fail "write_tokeninfo: no profile called $2" ;;
  esac
}

# shellcheck disable=SC2120  # the profile is optional
use_tokeninfo() {
  write_tokeninfo tokeninfo "$@"
  export VIRARAPKCS11DRIVER_HOME="$work"
  unset QRN_P11_TOKINFO QRN_P11_TOKEN_FILE QRN_P11_PROFILE QRN_TRACE_FILE QRN_TRACE_LEVEL
}

use_default_slot() {
  export VIRARAPKCS11DRIVER_HOME="$work"
  export QRN_P11_TOKEN_FILE=tok.tok
  export QRN_P11_TOKINFO=no-such-tokeninfo
  unset QRN_P11_PROFILE QRN_TRACE_FILE QRN_TRACE_LEVEL
}

# ---- programs that load the module -------------------------------------------------

foreign_asan_options="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
module_env=(env)
if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
  module_env+=(LD_PRELOAD="$QRN_SANITIZER_PRELOAD" ASAN_OPTIONS="$foreign_asan_options")
fi

with_module() {
  if [[ ${1:-} =~ ^[0-9]+$ ]]; then
    local seconds=$1
    shift
    "${module_env[@]}" timeout "$seconds" "$@"
  else
    "${module_env[@]}" "$@"
  fi
}

# shellcheck disable=SC2086  # p11_timeout: a number or nothing
p11() { with_module ${p11_timeout:-} pkcs11-tool --module "$module" "$@"; }

p11_login() { p11 --login --pin env:QRN_TEST_PIN "$@"; }

p11_run() {
  local client=p11
  if [ "$1" = --login ]; then
    client=p11_login
    shift
  fi
  local what=$1
  shift
  if ! out=$("$client" "$@" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "pkcs11-tool $* ($what) failed"
  fi
}

write_engine_conf() {
  cat >engine.cnf <<EOF
openssl_conf = init
[init]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
dynamic_path = $1
MODULE_PATH = $module
PIN = $pin
EOF
}

# The value of the field "$2:" of the object block labelled $1 in -O output.
field_of() {
  awk -v label="$1" -v key="$2:" '
    /^[A-Z][a-z]+ Key Object|^Certificate Object|^Data object/ {
      if (found && value != "") { print value; done = 1; exit }
      found = 0; value = ""
    }
    $1 == "label:" { found = ($2 == label) }
    $1 == key { value = $2 }
    END { if (!done && found && value != "") print value }
  ' <<<"$out"
}

p256_spki() {
  [[ $1 =~ ^044104[0-9a-fA-F]{128}$ ]] ||
    fail "p256_spki: $1 is not the DER OCTET STRING of an uncompressed P-256 point"
  cat >"$2.cnf" <<EOF
asn1 = SEQUENCE:spki
[spki]
algorithm = SEQUENCE:algorithm
key = FORMAT:HEX,BITSTRING:${1#0441}
[algorithm]
type = OID:id-ecPublicKey
curve = OID:prime256v1
EOF
  openssl asn1parse -genconf "$2.cnf" -out "$2" -noout >/dev/null ||
    fail "p256_spki: openssl could not encode the point $1"
}

start_ssh_agent() {
  # The PIN reaches ssh-add through SSH_ASKPASS, never the command line.
  printf '#!/bin/sh\nexec head -n 1 %q\n' "$work/pin" >askpass
  chmod 700 askpass
  export SSH_AUTH_SOCK="$work/agent.sock"
  # The agent loads the module in its ssh-pkcs11-helper. ssh-agent is set-gid
  # on Debian, so the loader drops LD_PRELOAD from its environment and the
  # helper would start without the sanitizer runtimes; a wrapper named by
  # SSH_PKCS11_HELPER puts them back.
  if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
    local helper
    for helper in /usr/lib/openssh/ssh-pkcs11-helper /usr/libexec/openssh/ssh-pkcs11-helper \
      /usr/libexec/ssh-pkcs11-helper ''; do
      [ -x "$helper" ] && break
    done
    [ -n "$helper" ] || return 1
    printf '#!/bin/sh\nLD_PRELOAD=%q ASAN_OPTIONS=%q exec %q "$@"\n' \
      "$QRN_SANITIZER_PRELOAD" "$foreign_asan_options" "$helper" >pkcs11-helper
    chmod 700 pkcs11-helper
    export SSH_PKCS11_HELPER="$work/pkcs11-helper"
  fi
  # Only this module may be loaded into the agent.
  run "ssh-agent" ssh-agent -s -a "$SSH_AUTH_SOCK" -P "$module"
  agent_pid=$(sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' <<<"$out")
  [ -n "$agent_pid" ] || fail "ssh-agent gave no process id: $out"
}

run() {
  local what=$1
  shift
  if ! out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "$what: $* failed"
  fi
}

expect_in() {
  grep -Eq -- "$2" <<<"$out" || {
    printf '%s\n' "$out" >&2
    fail "$1: no line matching /$2/"
  }
}

expect_verified() {
  local what=$1
  shift
  run "$what" "$@"
  grep -Eq '^(Verified OK|Signature Verified Successfully)' <<<"$out" || {
    printf '%s\n' "$out" >&2
    fail "$what: the signature did not verify"
  }
}

expect_refused() {
  local what=$1
  shift
  if out=$("$@" 2>&1); then
    printf '%s\n' "$out" >&2
    fail "$what: $* succeeded"
  fi
}

pykcs11_python() {
  python=
  local candidate
  for candidate in /usr/bin/python3 python3; do
    if have "$candidate" && "$candidate" -c 'import PyKCS11' 2>/dev/null; then
      python=$candidate
      return
    fi
  done
}

# ---- a peer module ---------------------------------------------------------------------

softhsm_token() {
  softhsm_module=
  local candidate
  for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
    if [ -f "$candidate" ]; then
      softhsm_module=$candidate
      break
    fi
  done
  if [ -z "$softhsm_module" ] || ! have softhsm2-util; then return 1; fi
  mkdir -p "$work/softhsm"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/softhsm" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF="$work/softhsm2.conf"
  softhsm_pin="softhsm-$RANDOM$RANDOM"
  softhsm_so_pin="softhsm-so-$RANDOM$RANDOM"
  (umask 077 && printf '%s\n' "$softhsm_pin" >"$work/softhsm.pin")
  # softhsm2-util takes the PINs of a new token on its command line only;
  # they are this throwaway token's.
  local made
  made=$(softhsm2-util --init-token --free --label "$1" --pin "$softhsm_pin" \
    --so-pin "$softhsm_so_pin" 2>&1) || {
    printf '%s\n' "$made" >&2
    fail "softhsm2-util could not make the token $1"
  }
  softhsm_slot=$(sed -n 's/.*reassigned to slot \([0-9][0-9]*\).*/\1/p' <<<"$made")
  [ -n "$softhsm_slot" ] || fail "softhsm2-util named no slot: $made"
}

# ---- servers --------------------------------------------------------------------------

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

wait_for() {
  local what=$1 pid=$2 file=$3 pattern=$4 waited=0
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || {
      cat "$file" >&2 2>/dev/null || true
      fail "$what ended before it was ready"
    }
    [ $waited -lt 600 ] || {
      cat "$file" >&2 2>/dev/null || true
      fail "$what was not ready within 60 s"
    }
    sleep 0.1
    waited=$((waited + 1))
  done
}

# ---- kdbtool ------------------------------------------------------------------------

kdb() { "$kdbtool" "$@"; }

expect_status() {
  local want=$1
  shift
  local got=0
  kdb "$@" >out 2>err </dev/null || got=$?
  [ "$got" -eq "$want" ] || {
    cat out err >&2
    fail "kdbtool $* exited $got, expected $want"
  }
}

kdb_items() {
  ${kdbtool_timeout:+timeout "$kdbtool_timeout"} "$kdbtool" list tok.tok --pin-file pin |
    sed -n 's/^\(key\|cert\|request\) label="\([^"]*\)".*/\1 \2/p' | sort
}

import_key() {
  "$kdbtool" import tok.tok "$1" --label "$2" --pin-file pin >/dev/null ||
    fail "kdbtool could not import $1 as $2"
}

# import_key_pairs PREFIX: an RSA-2048 and an EC P-256 key made by openssl
# (PREFIX-rsa.pem, PREFIX-ec.pem), each imported into tok.tok under its
# file's base name, with its public key beside it (PREFIX-KIND.pub.pem).
import_key_pairs() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1-rsa.pem" 2>/dev/null ||
    fail "openssl could not make an RSA key"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1-ec.pem" 2>/dev/null ||
    fail "openssl could not make an EC key"
  local kind
  for kind in rsa ec; do
    import_key "$1-$kind.pem" "$1-$kind"
    openssl pkey -in "$1-$kind.pem" -pubout -out "$1-$kind.pub.pem"
  done
}

key_id() {
  "$kdbtool" list tok.tok --pin-file pin | sed -n "s/^key label=\"$1\" .* id=\([0-9a-f]*\).*/\1/p"
}

pty_answer() { python3 "$clients_lib/pty_answer.py" "$@"; }
