// Internal to the library: RSA private keys blinded with a blinding kept
// outside the key.
//
// OpenSSL blinds every private RSA operation, and a fresh key makes its
// blinding at its first one: a random number, its inverse and its power,
// about two thirds of a signature's work again. A key converted for one
// operation would make it every time. A kept blinding belongs to one
// modulus and public exponent (public values; the blinding pairs are
// random and no secret of the key) and is shared by the keys built from
// the same record: each operation turns the input and output with it
// exactly where OpenSSL turns them with its own, and it renews itself as
// OpenSSL's does (squared at each use, made anew every 32 uses). Safe for
// several threads at once, and made for many: threads turn their inputs
// with blindings of shards of their own (each made at its first use and
// locked while it turns an input), so none waits while another's blinding
// is renewed.
#ifndef QRN_CRYPTOLIB_QRNKRYRSABLINDING_H
#define QRN_CRYPTOLIB_QRNKRYRSABLINDING_H

#include <openssl/types.h>

#include <memory>

namespace qrnkry {

struct KeptRsaBlinding;

// A blinding for the modulus and public exponent of rsa (QRNKRYException
// kFailed when OpenSSL cannot make one, kUnsupportedKey for a key without
// a public exponent).
std::shared_ptr<KeptRsaBlinding> makeRsaBlinding(const RSA* rsa);
// Whether kept was made for the modulus and public exponent of rsa.
bool blindingFits(const KeptRsaBlinding& kept, const RSA* rsa);
// Whether rsa can take a kept blinding: it holds its CRT values, through
// which every private operation goes.
bool takesKeptBlinding(const RSA* rsa);
// From now on the private operations of rsa (which takesKeptBlinding, and
// which kept fits) are blinded with kept, which rsa holds until it is
// freed, and no longer with a blinding of its own. kFailed when OpenSSL
// refuses; rsa then refuses its private operations.
void useKeptBlinding(RSA* rsa, std::shared_ptr<KeptRsaBlinding> kept);
// Makes the method and the key's slot for the blinding now rather than at
// first use (VIRARAGlobal). Never throws: a failure shows at first use.
void prepareRsaBlinding();

}  // namespace qrnkry

#endif
