// ModuleSide: the module's public keys and signatures read back and checked
// with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdio>
#include <exception>

#include "errors.h"
#include "module_side.h"

namespace p11bench {
namespace {

std::string mechanismName(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_SHA1_RSA_PKCS:
      return "CKM_SHA1_RSA_PKCS";
    case CKM_RSA_PKCS:
      return "CKM_RSA_PKCS";
    case CKM_ECDSA_SHA256:
      return "CKM_ECDSA_SHA256";
    case CKM_ECDSA:
      return "CKM_ECDSA";
  }
  return "mechanism " + std::to_string(m);
}

}  // namespace

Bytes ModuleSide::attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  ck(m_.f().C_GetAttributeValue(m_.session(), h, &a, 1), "C_GetAttributeValue");
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    throw CkError(CKR_ATTRIBUTE_SENSITIVE, "C_GetAttributeValue");
  Bytes v(a.ulValueLen);
  a.pValue = v.data();
  ck(m_.f().C_GetAttributeValue(m_.session(), h, &a, 1), "C_GetAttributeValue");
  v.resize(a.ulValueLen);
  return v;
}

PKey ModuleSide::publicKey(const KeyPair& kp, bool rsa) {
  ParamBld bld{checked(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new")};
  Bn n, e;
  Bytes point;
  if (rsa) {
    const Bytes mod = attribute(kp.pub, CKA_MODULUS);
    const Bytes exp = attribute(kp.pub, CKA_PUBLIC_EXPONENT);
    n.reset(checked(BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr), "BN_bin2bn"));
    e.reset(checked(BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr), "BN_bin2bn"));
    ossl(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()), "push n");
    ossl(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()), "push e");
  } else {
    point = attribute(kp.pub, CKA_EC_POINT);
    // Cryptoki wants a DER OCTET STRING around the uncompressed point; some
    // modules give the bare point, or a DER BIT STRING (as in a
    // SubjectPublicKeyInfo), which clients such as OpenSC do not expect.
    if (point.size() == 67 && point[0] == 0x04 && point[1] == 0x41) {
      point.erase(point.begin(), point.begin() + 2);
    } else if (point.size() == 68 && point[0] == 0x03 && point[1] == 0x42 && point[2] == 0) {
      point.erase(point.begin(), point.begin() + 3);
      note("CKA_EC_POINT is a DER BIT STRING, not the DER OCTET STRING of the Cryptoki standard");
    } else if (point.size() != 65) {
      char head[16];
      std::snprintf(head, sizeof head, "%02x %02x", point.empty() ? 0 : point[0],
                    point.size() < 2 ? 0 : point[1]);
      note("CKA_EC_POINT of " + std::to_string(point.size()) + " bytes starting " + head +
           " is no P-256 point encoding known here");
    }
    ossl(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0),
         "push group");
    ossl(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()),
         "push point");
  }
  Params params{checked(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param")};
  PKeyCtx ctx{checked(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr),
                      "EVP_PKEY_CTX_new_from_name")};
  ossl(EVP_PKEY_fromdata_init(ctx.get()), "EVP_PKEY_fromdata_init");
  EVP_PKEY* raw = nullptr;
  ossl(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()), "EVP_PKEY_fromdata");
  return PKey(raw);
}

void ModuleSide::checkSignature(const KeyPair& kp, bool rsa, CK_MECHANISM_TYPE mechanism,
                                Bytes sig) {
  const std::string what = mechanismName(mechanism);
  try {
    PKey key = publicKey(kp, rsa);
    if (!rsa) {  // r || s -> DER ECDSA-Sig-Value
      if (sig.size() != 64) {
        note(what + " signature has " + std::to_string(sig.size()) + " bytes, expected 64");
        return;
      }
      EcSig es{checked(ECDSA_SIG_new(), "ECDSA_SIG_new")};
      Bn r{checked(BN_bin2bn(sig.data(), 32, nullptr), "BN_bin2bn")};
      Bn s{checked(BN_bin2bn(sig.data() + 32, 32, nullptr), "BN_bin2bn")};
      ossl(ECDSA_SIG_set0(es.get(), r.get(), s.get()), "ECDSA_SIG_set0");
      r.release();
      s.release();
      unsigned char* der = nullptr;
      const int len = i2d_ECDSA_SIG(es.get(), &der);
      if (len <= 0) osslFail("i2d_ECDSA_SIG");
      sig.assign(der, der + len);
      OPENSSL_free(der);
    }
    MdCtx ctx{checked(EVP_MD_CTX_new(), "EVP_MD_CTX_new")};
    ossl(EVP_DigestVerifyInit(ctx.get(), nullptr, rsa ? in_.sha1.get() : in_.sha256.get(), nullptr,
                              key.get()),
         "EVP_DigestVerifyInit");
    if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), in_.message.data(),
                         in_.message.size()) != 1) {
      ERR_clear_error();
      note(what + " signature does not verify with the module's public key");
    }
  } catch (const std::exception& e) {
    note(what + " signature not checked: " + e.what());
  }
}

}  // namespace p11bench
