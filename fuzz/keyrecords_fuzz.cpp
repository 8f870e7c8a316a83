// Fuzzes the DER readers that loading a key database runs on its records:
// the key record readers (qrnkeyrecords), the CertificationRequestInfo
// reader of request items, and the module's key type and key identifier of
// a record (keyKindOf, computeKeyId). Each reader gets the whole input.
//
// A refusal must be QRNException kAsnDecode (keyKindOf may also say
// kUnsupportedKey for an algorithm it does not know); any other error or
// exception is a fault. Where a reader accepts:
//   - what it gives is consistent with the other readers (the key type is
//     the algorithm's, the key identifier is computeKeyId's, a BIT STRING's
//     bytes are the input's tail);
//   - each encoder the library offers for the structure writes it so that
//     the reader gives the same values back, and the encoding of an OCTET
//     STRING is the input itself unless the input's length was not minimal;
//   - RSA key identifiers depend on the modulus alone, so a public key
//     rebuilt from its components keeps its identifier;
//   - private key material comes back in sensitive buffers;
//   - a CertificationRequestInfo that OpenSSL takes has a public key the
//     library's own reader takes too (loading derives the request's key
//     identifier from it).
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "keys/qrnkeyrecords.h"
#include "keys/qrnx509.h"
#include "objects/pkcs11driverkeyobjects.h"

using namespace PKCS11Driver;

namespace {

namespace R = qrnkeyrecords;

// fn's result, or nothing when it refuses with an allowed error.
template <class F>
auto attempt(F&& fn, bool unsupportedAllowed = false) -> std::optional<decltype(fn())> {
  try {
    return fn();
  } catch (const QRNException& e) {
    if (e.getError() == qrnerr::kAsnDecode) return std::nullopt;
    if (unsupportedAllowed && e.getError() == qrnerr::kUnsupportedKey) return std::nullopt;
    std::abort();
  }
}

// Must accept: the library wrote it.
template <class F>
auto must(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const QRNException&) {
    std::abort();
  }
}

void require(bool condition) {
  if (!condition) std::abort();
}

bool endsWith(const QRNBuffer& whole, const QRNBuffer& tail) {
  return tail.getLength() <= whole.getLength() &&
         QRNBuffer(whole.getValue() + whole.getLength() - tail.getLength(), tail.getLength()) ==
             tail;
}

CK_KEY_TYPE keyTypeOf(R::Algorithm algorithm) {
  switch (algorithm) {
    case R::Algorithm::kRSA:
      return CKK_RSA;
    case R::Algorithm::kDSA:
      return CKK_DSA;
    case R::Algorithm::kEC:
      return CKK_EC;
    case R::Algorithm::kEd25519:
    case R::Algorithm::kEd448:
      return CKK_EC_EDWARDS;
    case R::Algorithm::kDH:
      return CKK_DH;
    case R::Algorithm::kUnknown:
      break;
  }
  return CKK_VENDOR_DEFINED;  // stands for "refused as unsupported"
}

void expectKeyKind(const QRNBuffer& record, R::Algorithm algorithm) {
  const auto kind = attempt([&] { return keyKindOf(record); }, true);
  const CK_KEY_TYPE expected = keyTypeOf(algorithm);
  require(kind ? *kind == expected : expected == CKK_VENDOR_DEFINED);
}

void expectSameRSAPublicKey(const R::RSAPublicKey& a, const R::RSAPublicKey& b) {
  require(a.modulus == b.modulus && a.publicExponent == b.publicExponent);
}

void checkRSAPublicKey(const R::RSAPublicKey& key) {
  const QRNBuffer info = R::encodeRSAPublicKeyInfo(key.modulus, key.publicExponent);
  const R::PublicKeyInfo decoded = must([&] { return R::decodePublicKeyInfo(info); });
  require(decoded.algorithm == R::Algorithm::kRSA);
  expectSameRSAPublicKey(key, must([&] { return R::decodeRSAPublicKey(decoded.publicKey); }));
}

void checkRSAPrivateKey(const R::RSAPrivateKey& key) {
  for (const QRNBuffer* part : {&key.privateExponent, &key.prime1, &key.prime2, &key.exponent1,
                                &key.exponent2, &key.coefficient}) {
    require(part->isSensitive());
  }
  const QRNBuffer info = R::encodeRSAPrivateKeyInfo(key);
  require(info.isSensitive());
  const R::PrivateKeyInfo decoded = must([&] { return R::decodePrivateKeyInfo(info); });
  require(decoded.algorithm == R::Algorithm::kRSA);
  const R::RSAPrivateKey again = must([&] { return R::decodeRSAPrivateKey(decoded.privateKey); });
  require(again.modulus == key.modulus && again.publicExponent == key.publicExponent &&
          again.privateExponent == key.privateExponent && again.prime1 == key.prime1 &&
          again.prime2 == key.prime2 && again.exponent1 == key.exponent1 &&
          again.exponent2 == key.exponent2 && again.coefficient == key.coefficient);
}

void checkPublicKeyInfo(const QRNBuffer& der) {
  const auto info = attempt([&] { return R::decodePublicKeyInfo(der); });
  const auto id = attempt([&] { return R::keyIdentifier(der); });
  const auto moduleId = attempt([&] { return computeKeyId(der); });
  require(id.has_value() == moduleId.has_value() && (!id || (*id == *moduleId)));
  if (!info) {
    require(!id);
    return;
  }
  require(!id || id->getLength() == 20);
  require(must([&] { return R::decodeBitString(info->bitString); }) == info->bitString);
  require(endsWith(info->bitString, info->publicKey));
  require(!R::looksLikePrivateKeyInfo(der));
  expectKeyKind(der, info->algorithm);

  if (info->algorithm == R::Algorithm::kRSA) {
    const auto key = attempt([&] { return R::decodeRSAPublicKey(info->publicKey); });
    require(key.has_value() == id.has_value());
    if (!key) return;
    checkRSAPublicKey(*key);
    const QRNBuffer rebuilt = R::encodeRSAPublicKeyInfo(key->modulus, key->publicExponent);
    require(must([&] { return R::keyIdentifier(rebuilt); }) == *id);
  } else {
    require(id.has_value());
    if (info->algorithm == R::Algorithm::kEC) {
      const QRNBuffer rebuilt = R::encodeECPublicKeyInfo(info->parameters, info->publicKey);
      const R::PublicKeyInfo again = must([&] { return R::decodePublicKeyInfo(rebuilt); });
      require(again.algorithm == R::Algorithm::kEC && again.parameters == info->parameters &&
              again.publicKey == info->publicKey);
    }
  }
}

void checkPrivateKeyInfo(const QRNBuffer& der) {
  const auto info = attempt([&] { return R::decodePrivateKeyInfo(der); });
  if (!info) return;
  require(info->privateKey.isSensitive());
  require(R::looksLikePrivateKeyInfo(der));
  expectKeyKind(der, info->algorithm);
  if (info->algorithm == R::Algorithm::kRSA) {
    if (const auto key = attempt([&] { return R::decodeRSAPrivateKey(info->privateKey); })) {
      checkRSAPrivateKey(*key);
    }
  } else if (info->algorithm == R::Algorithm::kEC) {
    const QRNBuffer scalar(std::string_view("\x01"));
    const QRNBuffer point(std::string_view("\x04"));
    const QRNBuffer rebuilt = R::encodeECPrivateKeyInfo(info->parameters, scalar, point);
    const R::PrivateKeyInfo again = must([&] { return R::decodePrivateKeyInfo(rebuilt); });
    require(again.algorithm == R::Algorithm::kEC && again.parameters == info->parameters);
  }
}

void checkPrimitives(const QRNBuffer& der) {
  if (const auto key = attempt([&] { return R::decodeRSAPublicKey(der); })) {
    checkRSAPublicKey(*key);
  }
  if (const auto key = attempt([&] { return R::decodeRSAPrivateKey(der); })) {
    checkRSAPrivateKey(*key);
  }
  attempt([&] { return R::decodeDSAParameters(der); });
  if (const auto dh = attempt([&] { return R::decodeDHParameters(der); })) {
    const QRNBuffer encoded = R::encodeDHParameters(dh->p, dh->g);
    const R::DHParameters again = must([&] { return R::decodeDHParameters(encoded); });
    require(again.p == dh->p && again.g == dh->g && again.privateValueLength == 0);
  }
  if (const auto value = attempt([&] { return R::decodeInteger(der); })) {
    require(value->isEmpty() || value->getValue()[0] != 0);
    checkRSAPublicKey({*value, *value});
  }
  const auto bits = attempt([&] { return R::decodeBitString(der); });
  require(!bits || *bits == der);
  if (const auto bytes = attempt([&] { return R::decodeBitStringBytes(der); })) {
    require(bits.has_value() && endsWith(der, *bytes));
  }
  if (const auto octets = attempt([&] { return R::decodeOctetString(der); })) {
    const QRNBuffer encoded = R::encodeOctetString(*octets);
    require(must([&] { return R::decodeOctetString(encoded); }) == *octets);
    require(encoded.getLength() <= der.getLength());
    require(encoded.getLength() != der.getLength() || encoded == der);
  }
  attempt([&] { return R::looksLikePrivateKeyInfo(der); });
}

void checkRequestInfo(const QRNBuffer& der) {
  const auto info = attempt([&] { return QRNCertificationRequestInfo::decode(der); });
  if (!info) return;
  require(!info->subject.isEmpty());
  must([&] { return R::decodePublicKeyInfo(info->subjectPublicKeyInfo); });
  checkPublicKeyInfo(info->subjectPublicKeyInfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QRNBuffer der(data, size);
  checkPublicKeyInfo(der);
  checkPrivateKeyInfo(der);
  checkPrimitives(der);
  checkRequestInfo(der);
  return 0;
}
