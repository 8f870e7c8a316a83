// Reading PKCS#12 sources (kdbpkcs12.h).
#include "kdbpkcs12.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "base/qrnlibctx.h"
#include "kdbopenssl.h"
#include "kdbtool.h"

namespace kdbtool {
namespace {

// Nesting of PKCS#12 safe-contents bags that is followed.
constexpr int kMaxBagDepth = 4;

using P12Ptr = QRNOsslPtr<PKCS12, PKCS12_free>;
void freePkcs7Stack(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
void freeBagStack(STACK_OF(PKCS12_SAFEBAG) * s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}
using Pkcs7StackPtr = QRNOsslPtr<STACK_OF(PKCS7), freePkcs7Stack>;
using BagStackPtr = QRNOsslPtr<STACK_OF(PKCS12_SAFEBAG), freeBagStack>;

// A certificate bag as OpenSSL's ASN.1 decoder is to read it (OpenSSL's
// own PKCS12_BAGS is opaque):
//   SafeBag ::= SEQUENCE { bagId OBJECT IDENTIFIER, bagValue [0] EXPLICIT
//     CertBag, bagAttributes SET OF PKCS12Attribute OPTIONAL }
//   CertBag ::= SEQUENCE { certId OBJECT IDENTIFIER,
//     certValue [0] EXPLICIT OCTET STRING }
struct CertBag {
  ASN1_OBJECT* certId;
  ASN1_OCTET_STRING* certValue;
};
struct CertSafeBag {
  ASN1_OBJECT* bagId;
  CertBag* bagValue;
  STACK_OF(X509_ATTRIBUTE) * bagAttributes;
};

ASN1_SEQUENCE(CertBag) =
    {
        ASN1_SIMPLE(CertBag, certId, ASN1_OBJECT),
        ASN1_EXP(CertBag, certValue, ASN1_OCTET_STRING, 0),
} static_ASN1_SEQUENCE_END(CertBag)

        ASN1_SEQUENCE(CertSafeBag) =
            {
                ASN1_SIMPLE(CertSafeBag, bagId, ASN1_OBJECT),
                ASN1_EXP(CertSafeBag, bagValue, CertBag, 0),
                ASN1_SET_OF_OPT(CertSafeBag, bagAttributes, X509_ATTRIBUTE),
} static_ASN1_SEQUENCE_END(CertSafeBag)

                void freeCertSafeBag(CertSafeBag * bag) {
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(bag), ASN1_ITEM_rptr(CertSafeBag));
}
using CertSafeBagPtr = QRNOsslPtr<CertSafeBag, freeCertSafeBag>;

// The PKCS#12 structure made in the module's context, so that its MAC check
// and decryption use it; null when the bytes are not one PKCS#12 file.
P12Ptr loadPkcs12(std::span<const uint8_t> bytes) {
  PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, qrnLibCtx(), nullptr);
  if (p12 == nullptr) throw Failure{kExitFailed, "out of memory"};
  const unsigned char* p = bytes.data();
  // On failure d2i frees the object and clears the pointer.
  const bool decoded = d2i_PKCS12(&p12, &p, static_cast<long>(bytes.size())) != nullptr;
  P12Ptr owned(p12);
  ERR_clear_error();
  if (!decoded || p != bytes.data() + bytes.size()) return nullptr;
  return owned;
}

std::string friendlyNameOf(PKCS12_SAFEBAG* bag) {
  char* name = PKCS12_get_friendlyname(bag);
  ERR_clear_error();
  if (name == nullptr) return {};
  std::string out(name);
  OPENSSL_free(name);
  return out;
}

class Pkcs12Reader {
 public:
  Pkcs12Reader(const std::string& source, SourcePassword& password, KdfBudget& budget, Batch& batch)
      : source_(source), password_(password), budget_(budget), batch_(batch) {}

  void read(PKCS12* p12) {
    checkIntegrity(p12);
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) fail("not a readable PKCS#12 file" + opensslCause());
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      BagStackPtr bags;
      switch (OBJ_obj2nid(p7->type)) {
        case NID_pkcs7_data:
          bags.reset(PKCS12_unpack_p7data(p7));
          if (!bags) fail("not a readable PKCS#12 file" + opensslCause());
          break;
        case NID_pkcs7_encrypted: {
          const PKCS7_ENCRYPT* encrypted = p7->d.encrypted;
          if (encrypted == nullptr || encrypted->enc_data == nullptr ||
              encrypted->enc_data->enc_data == nullptr) {
            fail("not a readable PKCS#12 file");
          }
          budget_.charge(encrypted->enc_data->algorithm, "certificate encryption");
          needPassword();
          bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(PKCS12_item_decrypt_d2i_ex(
              encrypted->enc_data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass_, passLength_,
              encrypted->enc_data->enc_data, 1, qrnLibCtx(), nullptr)));
          if (!bags) decryptionFailed("its certificates");
          break;
        }
        default:
          fail("holds content encrypted to a public key, which is not supported");
      }
      walk(bags.get(), 0);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& message) {
    throw Failure{kExitFailed, message, source_};
  }

  [[noreturn]] void decryptionFailed(const std::string& what) {
    const std::string cause = opensslCause();
    if (macVerified_) fail("cannot decrypt " + what + cause);
    // Without an integrity check only decryption can tell a wrong password.
    fail("cannot decrypt " + what + ": wrong password or damaged file" + cause);
  }

  // The MAC proves the password, as OpenSSL's own reader does it: a file
  // made without password (or with an empty one) opens without asking.
  void checkIntegrity(PKCS12* p12) {
    if (!PKCS12_mac_present(p12)) return;
    ERR_clear_error();
    if (verifyMac(p12, nullptr, 0)) {
      usePassword(nullptr, 0);
    } else if (verifyMac(p12, "", 0)) {
      usePassword("", 0);
    } else {
      ERR_clear_error();
      chargeMac(p12);
      needPassword();
      if (PKCS12_verify_mac(p12, pass_, passLength_) != 1) {
        if (ERR_peek_error() != 0) {
          fail("cannot check the integrity of the PKCS#12 file" + opensslCause());
        }
        fail("wrong password for this PKCS#12 file (its integrity check fails)");
      }
    }
    macVerified_ = true;
  }

  bool verifyMac(PKCS12* p12, const char* pass, int length) {
    chargeMac(p12);
    return PKCS12_verify_mac(p12, pass, length) == 1;
  }

  // Every password tried derives the MAC key anew.
  void chargeMac(const PKCS12* p12) {
    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* algorithm = nullptr;
    const ASN1_OCTET_STRING* salt = nullptr;
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(&mac, &algorithm, &salt, &iterations, p12);
    // Absent iterations mean one.
    const std::optional<KdfCost> cost =
        iterations ? iterationCost(iterations) : KdfCost{1, "iteration count 1"};
    ERR_clear_error();
    if (!cost) fail("the PKCS#12 MAC iteration count cannot be read");
    budget_.charge(*cost, "PKCS#12 MAC");
    // PBMAC1 derives its key with its own parameters instead.
    if (algorithm != nullptr && OBJ_obj2nid(algorithm->algorithm) == NID_pbmac1) {
      budget_.charge(algorithm, "PKCS#12 MAC");
    }
  }

  void usePassword(const char* pass, int length) {
    pass_ = pass;
    passLength_ = length;
    havePassword_ = true;
  }

  void needPassword() {
    if (!havePassword_) usePassword(password_.data(source_), password_.length(source_));
  }

  void walk(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth) {
    if (depth > kMaxBagDepth) fail("PKCS#12 bags nested too deeply");
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
          addP8(PKCS12_SAFEBAG_get0_p8inf(bag), friendlyNameOf(bag));
          break;
        case NID_pkcs8ShroudedKeyBag: {
          const X509_ALGOR* algorithm = nullptr;
          if (const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag)) {
            X509_SIG_get0(sig, &algorithm, nullptr);
          }
          budget_.charge(algorithm, "private key encryption");
          needPassword();
          const P8Ptr p8(PKCS12_decrypt_skey_ex(bag, pass_, passLength_, qrnLibCtx(), nullptr));
          if (!p8) decryptionFailed("its private key");
          addP8(p8.get(), friendlyNameOf(bag));
          break;
        }
        case NID_certBag:
          if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            addCert(batch_, certificateOf(bag), source_, friendlyNameOf(bag));
          }
          break;
        case NID_safeContentsBag:
          walk(PKCS12_SAFEBAG_get0_safes(bag), depth + 1);
          break;
        default:
          break;  // CRLs and secrets: nothing the token keeps
      }
    }
  }

  // The certificate bytes of an x509Certificate bag as stored, read by
  // OpenSSL from the bag's DER (CertSafeBag). OpenSSL's accessor would
  // decode the certificate in its default context and encode it anew.
  QRNBuffer certificateOf(const PKCS12_SAFEBAG* bag) {
    const int n = i2d_PKCS12_SAFEBAG(bag, nullptr);
    QRNBuffer der(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char* out = der.getValue();
    if (n <= 0 || i2d_PKCS12_SAFEBAG(bag, &out) != n) {
      fail("holds a certificate that cannot be read");
    }
    const unsigned char* p = der.getValue();
    const CertSafeBagPtr decoded(reinterpret_cast<CertSafeBag*>(ASN1_item_d2i(
        nullptr, &p, static_cast<long>(der.getLength()), ASN1_ITEM_rptr(CertSafeBag))));
    ERR_clear_error();
    if (!decoded || decoded->bagValue == nullptr || decoded->bagValue->certValue == nullptr) {
      fail("holds a certificate that cannot be read");
    }
    const ASN1_OCTET_STRING* certificate = decoded->bagValue->certValue;
    return QRNBuffer(ASN1_STRING_get0_data(certificate),
                     static_cast<size_t>(ASN1_STRING_length(certificate)));
  }

  void addP8(const PKCS8_PRIV_KEY_INFO* p8, std::string friendlyName) {
    if (p8 == nullptr) fail("holds a private key that cannot be read");
    KeyPtr key(EVP_PKCS82PKEY_ex(p8, qrnLibCtx(), nullptr));
    if (!key) fail("holds a private key that cannot be read" + opensslCause());
    addKey(batch_, std::move(key), source_, std::move(friendlyName));
  }

  const std::string& source_;
  SourcePassword& password_;
  KdfBudget& budget_;
  Batch& batch_;
  bool havePassword_ = false;
  bool macVerified_ = false;
  const char* pass_ = nullptr;
  int passLength_ = 0;
};

}  // namespace

bool readPkcs12(std::span<const uint8_t> bytes, const std::string& source, SourcePassword& password,
                KdfBudget& budget, Batch& batch) {
  const P12Ptr p12 = loadPkcs12(bytes);
  if (!p12) return false;
  Pkcs12Reader(source, password, budget, batch).read(p12.get());
  return true;
}

}  // namespace kdbtool
