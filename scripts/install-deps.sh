#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Only missing packages are installed; a second run does nothing.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev     # compilers; clang's runtimes carry libFuzzer
  cmake ninja-build pkg-config
  libssl-dev nettle-dev            # OpenSSL 3 libcrypto, nettle
  libgtest-dev libgmock-dev
  libp11-kit-dev                   # reference Cryptoki header; where modules install
  p11-kit p11-kit-modules          # p11-kit command, proxy and client modules (install and client tests)
  opensc gnutls-bin openssh-client python3-pykcs11   # real clients
  libengine-pkcs11-openssl         # OpenSSL's engine, a client that never finalizes
  libnss3-tools                    # modutil, certutil: NSS as a client
  socat                            # relays p11-kit server's socket, as ssh -L would
  valgrind                         # memory checks of a client process
  softhsm2                         # second module: benchmarks, peer of the client tests
  cython3 python3-dev python3-asn1crypto python3-pytest python3-parameterized
  python3-cryptography             # python-pkcs11's test suite, built and run on both modules
  openjdk-17-jdk-headless          # keytool, jarsigner: Java's SunPKCS11 as a client
  xxd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
