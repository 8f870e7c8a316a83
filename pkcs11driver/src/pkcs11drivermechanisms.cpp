#include "pkcs11drivermechanisms.h"

namespace {

constexpr CK_MECHANISM_TYPE kAnnounced[] = {
    CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN, CKM_RSA_PKCS,    CKM_MD2_RSA_PKCS,
    CKM_MD5_RSA_PKCS,          CKM_SHA1_RSA_PKCS,   CKM_DSA_SHA1,    CKM_DSA_KEY_PAIR_GEN,
    CKM_RC2_KEY_GEN,           CKM_RC4_KEY_GEN,     CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN,
    CKM_DES3_KEY_GEN,          CKM_ECDSA_SHA1,      CKM_ECDSA_SHA224, CKM_ECDSA_SHA256,
    CKM_ECDSA_SHA384,          CKM_ECDSA_SHA512,    CKM_MD2,         CKM_MD2_HMAC,
    CKM_MD5,                   CKM_MD5_HMAC,        CKM_SHA_1,       CKM_SHA_1_HMAC,
    CKM_SHA256,                CKM_SHA256_HMAC,     CKM_SHA384,      CKM_SHA384_HMAC,
    CKM_SHA512,                CKM_SHA512_HMAC,     CKM_SHA224,      CKM_SHA224_HMAC,
    CKM_RC4,                   CKM_DES3_CBC_PAD,    CKM_DES3_CBC,    CKM_DES_CBC_PAD,
    CKM_DES_CBC,               CKM_RC2_CBC_PAD,     CKM_RC2_CBC,     CKM_AES_CBC_PAD,
    CKM_AES_CBC,
};
static_assert(std::size(kAnnounced) == 41);

struct Group {
  CK_FLAGS flags;
  std::initializer_list<CK_MECHANISM_TYPE> members;
};

const Group kGroups[] = {
    {CKF_GENERATE_KEY_PAIR,
     {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_DSA_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN}},
    {CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY, {CKM_RSA_PKCS, CKM_RSA_X_509}},
    {CKF_SIGN | CKF_VERIFY,
     {CKM_MD2_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_DSA_SHA1, CKM_ECDSA_SHA1,
      CKM_ECDSA_SHA224, CKM_ECDSA_SHA256, CKM_ECDSA_SHA384, CKM_ECDSA_SHA512}},
    {CKF_GENERATE,
     {CKM_RC2_KEY_GEN, CKM_RC4_KEY_GEN, CKM_DES_KEY_GEN, CKM_DES2_KEY_GEN, CKM_DES3_KEY_GEN}},
    {CKF_ENCRYPT | CKF_DECRYPT,
     {CKM_RC2_CBC, CKM_RC2_CBC_PAD, CKM_RC4, CKM_DES_CBC, CKM_DES_CBC_PAD, CKM_DES3_CBC,
      CKM_DES3_CBC_PAD, CKM_AES_CBC, CKM_AES_CBC_PAD}},
    {CKF_DIGEST,
     {CKM_MD2, CKM_MD2_HMAC, CKM_MD5, CKM_MD5_HMAC, CKM_SHA_1, CKM_SHA_1_HMAC, CKM_SHA224,
      CKM_SHA224_HMAC, CKM_SHA256, CKM_SHA256_HMAC, CKM_SHA384, CKM_SHA384_HMAC, CKM_SHA512,
      CKM_SHA512_HMAC}},
};

}  // namespace

std::span<const CK_MECHANISM_TYPE> announcedMechanisms() { return kAnnounced; }

std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type) {
  for (const Group& group : kGroups) {
    for (CK_MECHANISM_TYPE member : group.members) {
      if (member == type) {
        // Key sizes are not reported: every record says "unavailable".
        return CK_MECHANISM_INFO{CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION,
                                 group.flags};
      }
    }
  }
  return std::nullopt;
}
