// The algorithm factory's algorithms and key-pair generation.
#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnkryalgorithm.h"
#include "qrnkryutility.h"

namespace {
// Common exit of the factory methods and key-pair generators below. The [[noreturn]] attribute
// lets them end without a return statement although they have result types; if this function ever
// returned, they would run off their end, which is undefined behaviour.
[[noreturn]] void unavailable() {
  // Digest requests, which involve no key, also get kUnsupportedKey, so the code alone does not
  // tell a caller which kind of request failed.
  QRN_THROW(QRNKRYException, qrnerr::kUnsupportedKey, "algorithm not available");
}
}  // namespace

std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeDigest(QRNDigestKind) const {
  unavailable();
}
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeHMAC(QRNDigestKind,
                                                                  const QRNBuffer&) const {
  unavailable();
}
// No argument is read before the throw, so a key of any length ends in the same exception.
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeBlockCipher(QRNBlockCipherKind, bool,
                                                                         const QRNKRYKey&,
                                                                         const QRNBuffer&,
                                                                         bool) const {
  unavailable();
}
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRC4(const QRNKRYKey&) const {
  unavailable();
}
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSAEncryption(
    const QRNKRYKey&) const {
  unavailable();
}
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSARawEncryption(
    const QRNKRYKey&) const {
  unavailable();
}
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeRSADecryption(
    const QRNKRYKey&) const {
  unavailable();
}
// The failure comes at creation, before there is an object to init() or an output buffer to append
// to.
std::unique_ptr<QRNKRYAlgorithm> QRNKRYAlgorithmFactory::makeSignature(QRNSignatureKind,
                                                                       const QRNKRYKey&) const {
  unavailable();
}

namespace QRNKRYUtility {
// The factory pointer is not dereferenced, so null and non-null give the same exception.
QRNKRYKeyPair generateKeyPair_RSA(unsigned long, const QRNKRYAlgorithmFactory*) { unavailable(); }
QRNKRYKeyPair generateKeyPair_DSA(unsigned long, const QRNKRYAlgorithmFactory*) { unavailable(); }
QRNKRYKeyPair generateKeyPair_ECDSA(const QRNBuffer&, const QRNKRYAlgorithmFactory*) {
  unavailable();
}
}  // namespace QRNKRYUtility
