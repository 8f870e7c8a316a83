// Internal to the library: the named EC curves, shared by the key
// conversions (qrnkeyconversion.cpp) and the signatures (qrnkrypkey.cpp).
//
// One group per named curve, built once and never changed after: groups
// are public parameters, and OpenSSL only reads a const group. For each
// curve a pool of key shells: legacy EC_KEYs on (a copy of) the curve's
// group that hold no private key while they wait. A signature with a key
// given as its scalar borrows a shell for the operation and gives it back
// with the scalar freed and wiped, so that no operation copies the group,
// builds a key or frees one. Shells are made when none waits, so a pool
// holds about as many as were ever in use at once, until the process ends.
// Safe for several threads at once, and made for many: a lookup takes no
// lock, and threads borrow from shards of the pool of their own. Failures
// throw QRNKRYException: kUnsupportedKey for a curve OpenSSL does not know,
// kFailed when OpenSSL cannot build.
#ifndef QRN_CRYPTOLIB_QRNKRYECCURVES_H
#define QRN_CRYPTOLIB_QRNKRYECCURVES_H

#include <openssl/ec.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qrnkry {

struct EcCurve;

// The curve (OpenSSL's NID) of a named curve's DER OBJECT IDENTIFIER, tag
// and length included; QRNASNException kAsnDecode when it is none.
int namedCurveOf(std::span<const uint8_t> oid);
// The curve's shared group.
const EC_GROUP* sharedGroup(int curve);

// A shell of a curve's pool holding a private scalar, owned by one
// operation; back to the pool, the scalar wiped, when it ends.
class BorrowedEcKey {
 public:
  BorrowedEcKey() = default;
  // A shell of the curve holding scalar (unsigned big-endian, at most the
  // length of the curve's order: kFailed otherwise).
  BorrowedEcKey(int curve, std::span<const uint8_t> scalar);
  ~BorrowedEcKey();
  BorrowedEcKey(BorrowedEcKey&& other) noexcept;
  BorrowedEcKey& operator=(BorrowedEcKey&& other) noexcept;
  BorrowedEcKey(const BorrowedEcKey&) = delete;
  BorrowedEcKey& operator=(const BorrowedEcKey&) = delete;

  // Null for a default-made one.
  EC_KEY* get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  void giveBack() noexcept;

  EcCurve* curve_ = nullptr;
  EC_KEY* key_ = nullptr;
};

// Builds the table now rather than at first use, so that it outlives
// whatever is built after it (VIRARAGlobal).
void prepareEcCurves();

}  // namespace qrnkry

#endif
