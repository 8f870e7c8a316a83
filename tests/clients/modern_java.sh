#!/usr/bin/env bash
# Java's SunPKCS11 provider (OpenJDK's keytool and jarsigner) on a modern
# slot, each flow a JVM of its own:
#   - keytool -genkeypair of an RSA 2048 and an EC P-256 key into the token
#     keystore (keystore NONE, storetype PKCS11). OpenJDK 17's keytool makes
#     the RSA pair and its self-signed certificate itself and stores them
#     with C_CreateObject; the EC pair it has SunPKCS11 generate
#     (C_GenerateKeyPair of session keys, C_Sign of the certificate,
#     C_CopyObject into the token);
#   - the same with -providerName, so that SunPKCS11 generates both pairs
#     and signs their certificates;
#   - keytool -importkeystore of an RSA and an EC key with their
#     certificates from PKCS#12 files made by openssl;
#   - keytool -list in a new JVM showing every entry stored before, and the
#     keys with certificates kdbtool imported into the token file;
#   - jarsigner signing a small jar with each of these keys, and jarsigner
#     -verify accepting it;
#   - a small program: KeyGenerator AES, Cipher AES/GCM/NoPadding (a changed
#     ciphertext refused), Mac HmacSHA256 against the JDK's own.
# The same flows run first on a SoftHSM2 token made for the run, as a
# contrast: a flow that fails there too is skipped here, not failed.
#
# The PINs reach keytool and jarsigner through the environment
# (-storepass:env), never the command line.
#
# Environment: QRN_MODULE (the module), QRN_KDBTOOL (the tool);
# QRN_SANITIZER_PRELOAD, when set, is preloaded into the JVMs on this
# module.
# Exit 77: keytool, jarsigner, jar or openssl missing, or SoftHSM2 missing.
set -euo pipefail

name=modern_java
# shellcheck source=SCRIPTDIR/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

need keytool jarsigner jar openssl
need_paths module kdbtool
enter_work_dir
umask 077
make_token java >/dev/null
use_tokeninfo modern
softhsm_token java || skip "SoftHSM2 (softhsm2) not installed"

# The JVM handles SIGSEGV itself (its safepoints and null checks): under the
# sanitizer preload the runtime must leave that signal to it.
java_env=("${module_env[@]}")
if [ -n "${QRN_SANITIZER_PRELOAD:-}" ]; then
  java_env=(env LD_PRELOAD="$QRN_SANITIZER_PRELOAD"
    ASAN_OPTIONS="$foreign_asan_options:handle_segv=0:allow_user_segv_handler=1")
fi

printf 'name = qrn\nlibrary = %s\nslotListIndex = 0\n' "$module" >qrn.cfg
printf 'name = softhsm\nlibrary = %s\nslot = %s\n' "$softhsm_module" "$softhsm_slot" >softhsm.cfg
export QRN_PEER_PIN=$softhsm_pin

# The PKCS#12 files to import: an RSA and an EC key with self-signed
# certificates, under a password of their own. Beside them, keys with
# certificates that kdbtool imports into this module's token file: what
# SunPKCS11 lists and signs with does not depend on what it could store.
export P12_PASS="p12-$RANDOM$RANDOM"
for kind in rsa ec; do
  case $kind in
    rsa) keyopts=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048) ;;
    ec) keyopts=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256) ;;
  esac
  for use in p12 kdb; do
    openssl genpkey "${keyopts[@]}" -out "$use-$kind.pem" 2>/dev/null ||
      fail "openssl could not make the $kind key"
    openssl req -x509 -new -key "$use-$kind.pem" -subj "/CN=$use $kind" -days 30 \
      -out "$use-$kind.crt" 2>/dev/null || fail "openssl could not make the $kind certificate"
  done
  openssl pkcs12 -export -inkey "p12-$kind.pem" -in "p12-$kind.crt" -name "p12-$kind" \
    -passout env:P12_PASS -out "p12-$kind.p12" || fail "openssl could not make p12-$kind.p12"
  kdb import tok.tok "kdb-$kind.pem" "kdb-$kind.crt" --label "kdb-$kind" --pin-file pin \
    >/dev/null || fail "kdbtool could not import kdb-$kind"
  echo "kdb-$kind" >>qrn.aliases
done
mkdir content
printf 'Signed through SunPKCS11.\n' >content/data.txt
run "jar" jar cf data.jar -C content data.txt

# Set by each run: who (qrn or softhsm), how messages name it, the JVM
# prefix, the PIN variable.
who='' on='' jvm=() pin_var=''

# keytool on the token keystore of $who.
p11_keytool() {
  "${jvm[@]}" keytool "$@" -keystore NONE -storetype PKCS11 \
    -providerClass sun.security.pkcs11.SunPKCS11 -providerArg "$work/$who.cfg" \
    -storepass:env "$pin_var"
}

# A flow's success leaves the alias it stored in $who.aliases.
stored() { echo "$1" >>"$who.aliases"; }

genkeypair_flow() {
  local kind=$1 alias="$1-key" opts=()
  case $kind in
    rsa) opts=(-keyalg RSA -keysize 2048 -sigalg SHA256withRSA) ;;
    ec) opts=(-keyalg EC -groupname secp256r1 -sigalg SHA256withECDSA) ;;
  esac
  run "keytool -genkeypair $kind" p11_keytool -genkeypair -alias "$alias" "${opts[@]}" \
    -dname "CN=keytool $kind" -validity 30
  stored "$alias"
}

token_genkeypair_flow() {
  local kind=$1 alias="$1-token" opts=()
  case $kind in
    rsa) opts=(-keyalg RSA -keysize 2048 -sigalg SHA256withRSA) ;;
    ec) opts=(-keyalg EC -groupname secp256r1 -sigalg SHA256withECDSA) ;;
  esac
  run "keytool -genkeypair -providerName $kind" p11_keytool -genkeypair -alias "$alias" \
    "${opts[@]}" -providerName "SunPKCS11-$who" -dname "CN=token $kind" -validity 30
  stored "$alias"
}

import_flow() {
  local kind=$1
  # keytool exits 0 also when it imported nothing: its count tells.
  run "keytool -importkeystore $kind" p11_keytool -importkeystore -noprompt \
    -srckeystore "p12-$kind.p12" -srcstoretype PKCS12 -srcstorepass:env P12_PASS \
    -destkeystore NONE -deststoretype PKCS11 -deststorepass:env "$pin_var"
  expect_in "keytool -importkeystore $kind" \
    '^Import command completed: +1 entries successfully imported, 0 entries failed'
  stored "p12-$kind"
}

list_flow() {
  [ -s "$who.aliases" ] || fail "no flow stored an entry to list"
  run "keytool -list" p11_keytool -list
  local alias
  while read -r alias; do
    expect_in "keytool -list" "^$alias, PrivateKeyEntry,"
  done <"$who.aliases"
  echo "$name: ${on}keytool -list shows $(paste -s -d ' ' "$who.aliases")"
}

jarsigner_flow() {
  [ -s "$who.aliases" ] || fail "no flow stored a key to sign with"
  local alias
  while read -r alias; do
    cp data.jar "$who-$alias.jar"
    run "jarsigner with $alias" "${jvm[@]}" jarsigner -keystore NONE -storetype PKCS11 \
      -providerClass sun.security.pkcs11.SunPKCS11 -providerArg "$work/$who.cfg" \
      -storepass:env "$pin_var" "$who-$alias.jar" "$alias"
    run "jarsigner -verify ($alias)" jarsigner -verify "$who-$alias.jar"
    expect_in "jarsigner -verify ($alias)" '^jar verified\.'
  done <"$who.aliases"
  echo "$name: ${on}jarsigner signed with $(paste -s -d ' ' "$who.aliases"), the signatures verify"
}

# Secret keys through the JCA: an AES key made by KeyGenerator encrypts
# with AES/GCM/NoPadding and decrypts, a changed ciphertext is refused, and
# HmacSHA256 with a key of known bytes agrees with the JDK's own.
cat >SecretKeys.java <<'EOF_JAVA'
import java.security.*;
import java.util.Arrays;
import javax.crypto.*;
import javax.crypto.spec.*;

public class SecretKeys {
  public static void main(String[] args) throws Exception {
    Provider p = Security.getProvider("SunPKCS11").configure(args[0]);
    KeyStore.getInstance("PKCS11", p).load(null, System.getenv(args[1]).toCharArray());
    KeyGenerator generator = KeyGenerator.getInstance("AES", p);
    generator.init(256);
    SecretKey key = generator.generateKey();
    byte[] iv = new byte[12];
    new SecureRandom().nextBytes(iv);
    byte[] data = "Secret data through SunPKCS11".getBytes("UTF-8");
    Cipher cipher = Cipher.getInstance("AES/GCM/NoPadding", p);
    cipher.init(Cipher.ENCRYPT_MODE, key, new GCMParameterSpec(128, iv));
    byte[] sealed = cipher.doFinal(data);
    cipher.init(Cipher.DECRYPT_MODE, key, new GCMParameterSpec(128, iv));
    if (!Arrays.equals(cipher.doFinal(sealed), data)) throw new AssertionError("GCM round trip");
    sealed[0] ^= 1;
    boolean refused = false;
    try {
      cipher.init(Cipher.DECRYPT_MODE, key, new GCMParameterSpec(128, iv));
      cipher.doFinal(sealed);
    } catch (GeneralSecurityException | ProviderException e) {
      refused = true;
    }
    if (!refused) throw new AssertionError("a changed ciphertext was decrypted");
    byte[] raw = new byte[32];
    new SecureRandom().nextBytes(raw);
    Mac mac = Mac.getInstance("HmacSHA256", p);
    mac.init(new SecretKeySpec(raw, "HmacSHA256"));
    Mac reference = Mac.getInstance("HmacSHA256", "SunJCE");
    reference.init(new SecretKeySpec(raw, "HmacSHA256"));
    if (!Arrays.equals(mac.doFinal(data), reference.doFinal(data))) {
      throw new AssertionError("HmacSHA256 differs from the JDK's");
    }
    System.out.println("secret keys ok");
  }
}
EOF_JAVA

secret_keys_flow() {
  run "secret keys through the JCA" "${jvm[@]}" java SecretKeys.java "$work/$who.cfg" "$pin_var"
  expect_in "secret keys through the JCA" '^secret keys ok'
}

flows=(
  "keytool -genkeypair RSA 2048:genkeypair_flow rsa"
  "keytool -genkeypair EC P-256:genkeypair_flow ec"
  "keytool -genkeypair RSA 2048 on the token:token_genkeypair_flow rsa"
  "keytool -genkeypair EC P-256 on the token:token_genkeypair_flow ec"
  "keytool -importkeystore RSA from PKCS#12:import_flow rsa"
  "keytool -importkeystore EC from PKCS#12:import_flow ec"
  "keytool -list in a new JVM:list_flow"
  "jarsigner and jarsigner -verify:jarsigner_flow"
  "KeyGenerator AES, Cipher AES/GCM, Mac HmacSHA256:secret_keys_flow"
)

listed() {
  local want=$1 item
  shift
  for item; do [ "$item" = "$want" ] && return 0; done
  return 1
}

# SoftHSM2 first: which flows pass there.
who=softhsm on='SoftHSM2: ' jvm=(env) pin_var=QRN_PEER_PIN
peer_failed=()
for entry in "${flows[@]}"; do
  flow=${entry%%:*}
  read -ra call <<<"${entry#*:}"
  attempt "${call[@]}" 2>softhsm-flow.err
  if [ "$attempt_status" -eq 0 ]; then
    echo "$name: SoftHSM2: $flow passes"
  else
    echo "$name: SoftHSM2: $flow fails: $(grep -m 1 -E 'error|Exception' softhsm-flow.err || tail -n 1 softhsm-flow.err)"
    peer_failed+=("$flow")
  fi
done

who=qrn on='' jvm=("${java_env[@]}") pin_var=QRN_TEST_PIN
started=$SECONDS
for entry in "${flows[@]}"; do
  flow=${entry%%:*}
  read -ra call <<<"${entry#*:}"
  if listed "$flow" "${peer_failed[@]}"; then
    attempt "${call[@]}"
    if [ "$attempt_status" -eq 0 ]; then
      echo "$name: $flow passes here, though not on SoftHSM2"
    else
      echo "$name: $flow fails here too: skipped"
      skipped+=("$flow (fails on SoftHSM2 too)")
    fi
  else
    failed_before=${#failed_parts[@]}
    part "$flow" "${call[@]}"
    [ ${#failed_parts[@]} -gt "$failed_before" ] || echo "$name: $flow passes"
  fi
done
echo "$name: the flows on this module took $((SECONDS - started)) s"

finish_parts
