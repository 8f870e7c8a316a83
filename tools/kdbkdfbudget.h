// The bound on the key-derivation work of one import source.
//
// The password-based key derivations of one source may cost kMaxKdfCost
// together, in PBKDF2 or PKCS#12 KDF iterations (for scrypt N*r*p). A
// crafted source could otherwise keep the import busy for hours, with one
// huge count or with many bags of large ones; writers stay far below
// (OpenSSL 3 uses 2048 iterations, other tools up to about a million).
// Each derivation is charged before it runs; one that would pass the limit,
// or whose parameters cannot be read, is a Failure naming the source.
#ifndef QRN_TOOLS_KDBKDFBUDGET_H
#define QRN_TOOLS_KDBKDFBUDGET_H

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kdbtool {

constexpr uint64_t kMaxKdfCost = 10'000'000;

// The work of one key derivation, and how to show it.
struct KdfCost {
  uint64_t work;
  std::string shown;  // "iteration count 2048", "scrypt cost N*r*p = 16384*8*1"
};

// An iteration count as a cost; nullopt when it cannot be read.
std::optional<KdfCost> iterationCost(const ASN1_INTEGER* iterations);

// The key-derivation work left to one source.
class KdfBudget {
 public:
  // source names the file in messages; it must outlive the budget.
  explicit KdfBudget(const std::string& source) : source_(source) {}

  // `what` names the derivation in messages ("PKCS#12 MAC").
  void charge(const KdfCost& cost, const std::string& what);

  // The derivation of a password-based encryption or MAC algorithm: PKCS#5
  // v1.5 and PKCS#12 PBE, PBES2 and PBMAC1 with PBKDF2 or scrypt.
  void charge(const X509_ALGOR* pbe, const std::string& what);

  // An encrypted PKCS#8 key (EncryptedPrivateKeyInfo) in DER, before the
  // decoder derives its key; other keys cost nothing.
  void chargeEncryptedKey(std::span<const uint8_t> der);

 private:
  const std::string& source_;
  uint64_t spent_ = 0;
};

}  // namespace kdbtool

#endif
