#include "object_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "base/qrnosslptr.h"

namespace qrntest {
namespace {

using PkeyPtr = QRNOsslPtr<EVP_PKEY, EVP_PKEY_free>;
using BnPtr = QRNOsslPtr<BIGNUM, BN_free>;

// The RSA keys of this process with their OpenSSL form (the certificates
// are signed with it).
struct KeyEntry {
  PkeyPtr pkey;
  RsaKey parts;
};

Bytes bnParam(EVP_PKEY* pkey, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
    ADD_FAILURE() << "EVP_PKEY_get_bn_param " << name;
    return {};
  }
  BnPtr bn(raw);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

KeyEntry& keyEntry(int bits) {
  static std::map<int, KeyEntry> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  KeyEntry entry;
  entry.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!entry.pkey) {
    ADD_FAILURE() << "RSA key generation failed";
    return keys[bits];
  }
  EVP_PKEY* k = entry.pkey.get();
  entry.parts = {
      bnParam(k, OSSL_PKEY_PARAM_RSA_N),         bnParam(k, OSSL_PKEY_PARAM_RSA_E),
      bnParam(k, OSSL_PKEY_PARAM_RSA_D),         bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR1),
      bnParam(k, OSSL_PKEY_PARAM_RSA_FACTOR2),   bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT1),
      bnParam(k, OSSL_PKEY_PARAM_RSA_EXPONENT2), bnParam(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
  return keys[bits] = std::move(entry);
}

template <typename T, typename F>
Bytes der(const T* object, F encode) {
  int len = encode(object, nullptr);
  if (len <= 0) {
    ADD_FAILURE() << "DER encoding failed";
    return {};
  }
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  encode(object, &p);
  return out;
}

QRNOsslPtr<X509_NAME, X509_NAME_free> makeName(const std::string& cn) {
  QRNOsslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("DE"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Object Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return name;
}

}  // namespace

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string hexOf(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (CK_BYTE b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string hexNumber(CK_ULONG value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

Bytes ulongBytes(CK_ULONG value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// ---- Attrs ----------------------------------------------------------------

Attrs& Attrs::bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return sized(type, value, static_cast<CK_ULONG>(value.size()));
}

Attrs& Attrs::text(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  return bytes(type, bytesOf(value));
}

Attrs& Attrs::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  return bytes(type, ulongBytes(value));
}

Attrs& Attrs::boolean(CK_ATTRIBUTE_TYPE type, bool value) {
  return bytes(type, Bytes{static_cast<CK_BYTE>(value ? CK_TRUE : CK_FALSE)});
}

Attrs& Attrs::sized(CK_ATTRIBUTE_TYPE type, const Bytes& value, CK_ULONG length) {
  entries_.push_back({type, value, length, false});
  return *this;
}

Attrs& Attrs::null(CK_ATTRIBUTE_TYPE type, CK_ULONG length) {
  entries_.push_back({type, {}, length, true});
  return *this;
}

Attrs& Attrs::without(CK_ATTRIBUTE_TYPE type) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [type](const Entry& e) { return e.type == type; }),
                 entries_.end());
  return *this;
}

Attrs& Attrs::add(const Attrs& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  return *this;
}

CK_ATTRIBUTE* Attrs::data() {
  records_.clear();
  for (Entry& e : entries_) {
    CK_VOID_PTR p = nullptr;
    if (!e.isNull) p = e.value.empty() ? static_cast<CK_VOID_PTR>(&spare_) : e.value.data();
    records_.push_back({e.type, p, e.length});
  }
  return records_.empty() ? nullptr : records_.data();
}

// ---- key material -----------------------------------------------------------

const RsaKey& rsaKey(int bits) { return keyEntry(bits).parts; }

TestCertificate makeCertificate(const std::string& subjectCn, const std::string& issuerCn,
                                unsigned seed) {
  TestCertificate out;
  EVP_PKEY* key = keyEntry(2048).pkey.get();
  if (key == nullptr) return out;
  QRNOsslPtr<X509, X509_free> x(X509_new());
  X509_set_version(x.get(), 2);
  // High bit set: the INTEGER needs a leading zero byte.
  BIGNUM* raw = nullptr;
  std::string hex = "C0FFEE0123456789" + std::to_string(10 + seed % 90);
  BN_hex2bn(&raw, hex.c_str());
  BnPtr serialBn(raw);
  QRNOsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> serial(BN_to_ASN1_INTEGER(serialBn.get(), nullptr));
  X509_set_serialNumber(x.get(), serial.get());
  auto subject = makeName(subjectCn);
  auto issuer = makeName(issuerCn);
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), issuer.get());
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) {
    ADD_FAILURE() << "X509_sign failed";
    return out;
  }
  out.der = der(x.get(), [](const X509* o, unsigned char** p) { return i2d_X509(o, p); });
  out.subject = der(X509_get_subject_name(x.get()),
                    [](const X509_NAME* o, unsigned char** p) { return i2d_X509_NAME(o, p); });
  out.issuer = der(X509_get_issuer_name(x.get()),
                   [](const X509_NAME* o, unsigned char** p) { return i2d_X509_NAME(o, p); });
  out.serial = der(X509_get0_serialNumber(x.get()),
                   [](const ASN1_INTEGER* o, unsigned char** p) { return i2d_ASN1_INTEGER(o, p); });
  return out;
}

Bytes p256Params() { return {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}; }

Attrs secretKeyTemplate(const std::string& label, const Bytes& value, CK_KEY_TYPE type) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, type).bytes(CKA_VALUE, value);
  a.text(CKA_LABEL, label);
  return a;
}

Attrs rsaPublicTemplate(const RsaKey& key, const std::string& label) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).text(CKA_LABEL, label);
  a.bytes(CKA_MODULUS, key.n).bytes(CKA_PUBLIC_EXPONENT, key.e);
  return a;
}

Attrs rsaPrivateTemplate(const RsaKey& key, const std::string& label) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).text(CKA_LABEL, label);
  a.bytes(CKA_MODULUS, key.n).bytes(CKA_PUBLIC_EXPONENT, key.e);
  a.bytes(CKA_PRIVATE_EXPONENT, key.d).bytes(CKA_PRIME_1, key.p).bytes(CKA_PRIME_2, key.q);
  a.bytes(CKA_EXPONENT_1, key.dp).bytes(CKA_EXPONENT_2, key.dq).bytes(CKA_COEFFICIENT, key.qinv);
  return a;
}

Attrs certificateTemplate(const TestCertificate& cert, const std::string& label) {
  Attrs a;
  a.ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, cert.der).text(CKA_LABEL, label);
  return a;
}

// ---- secret keys made the three ways a session makes them -----------------

const char* originName(KeyOrigin origin) {
  switch (origin) {
    case KeyOrigin::Created:
      return "created";
    case KeyOrigin::Unwrapped:
      return "unwrapped";
    case KeyOrigin::Derived:
      return "derived";
  }
  return "?";
}

namespace {

// A session AES key of value for the way there.
CK_RV helperKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const Bytes& value, Attrs flags,
                CK_OBJECT_HANDLE* h) {
  Attrs a = secretKeyTemplate("key origin helper", value, CKK_AES).add(flags);
  return f->C_CreateObject(s, a.data(), a.count(), h);
}

// Destroys the helper keys when the making ends.
struct HelperKeys {
  CK_FUNCTION_LIST* f;
  CK_SESSION_HANDLE s;
  std::vector<CK_OBJECT_HANDLE> handles;
  ~HelperKeys() {
    for (CK_OBJECT_HANDLE h : handles) f->C_DestroyObject(s, h);
  }
};

CK_RV unwrappedKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const Bytes& value, Attrs& target,
                   CK_OBJECT_HANDLE* made) {
  HelperKeys helpers{f, s, {}};
  CK_OBJECT_HANDLE kek = 0, plain = 0;
  if (CK_RV rv = helperKey(f, s, Bytes(16, 0x4B), {}, &kek); rv != CKR_OK) return rv;
  helpers.handles.push_back(kek);
  // Not sensitive: a modern slot wraps sensitive keys only under keys
  // generated there, and this key-encryption key is of a known value.
  const Attrs readable = Attrs().boolean(CKA_SENSITIVE, false).boolean(CKA_EXTRACTABLE, true);
  if (CK_RV rv = helperKey(f, s, value, readable, &plain); rv != CKR_OK) {
    return rv;
  }
  helpers.handles.push_back(plain);
  CK_MECHANISM m{CKM_AES_KEY_WRAP, nullptr, 0};
  Bytes blob(value.size() + 8);
  CK_ULONG length = blob.size();
  if (CK_RV rv = f->C_WrapKey(s, &m, kek, plain, blob.data(), &length); rv != CKR_OK) return rv;
  return f->C_UnwrapKey(s, &m, kek, blob.data(), length, target.data(), target.count(), made);
}

CK_RV derivedKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const Bytes& value, Attrs& target,
                 CK_OBJECT_HANDLE* made) {
  HelperKeys helpers{f, s, {}};
  CK_OBJECT_HANDLE base = 0;
  Attrs derives = Attrs().boolean(CKA_DERIVE, true).boolean(CKA_DECRYPT, true);
  if (CK_RV rv = helperKey(f, s, Bytes(16, 0x44), derives, &base); rv != CKR_OK) return rv;
  helpers.handles.push_back(base);
  // The data whose encryption under the base key is the value.
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  if (CK_RV rv = f->C_DecryptInit(s, &ecb, base); rv != CKR_OK) return rv;
  Bytes cipher = value;
  Bytes data(value.size());
  CK_ULONG length = data.size();
  if (CK_RV rv = f->C_Decrypt(s, cipher.data(), cipher.size(), data.data(), &length);
      rv != CKR_OK) {
    return rv;
  }
  CK_KEY_DERIVATION_STRING_DATA param{data.data(), length};
  CK_MECHANISM m{CKM_AES_ECB_ENCRYPT_DATA, &param, sizeof param};
  return f->C_DeriveKey(s, &m, base, target.data(), target.count(), made);
}

}  // namespace

CK_RV makeAesKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, KeyOrigin origin, const Bytes& value,
                 Attrs keyTemplate, CK_OBJECT_HANDLE* made) {
  keyTemplate.without(CKA_VALUE);
  switch (origin) {
    case KeyOrigin::Created:
      keyTemplate.bytes(CKA_VALUE, value);
      return f->C_CreateObject(s, keyTemplate.data(), keyTemplate.count(), made);
    case KeyOrigin::Unwrapped:
      return unwrappedKey(f, s, value, keyTemplate, made);
    case KeyOrigin::Derived:
      return derivedKey(f, s, value, keyTemplate, made);
  }
  return CKR_GENERAL_ERROR;
}

// ---- ObjectTest ---------------------------------------------------------------

const std::string ObjectTest::kPin = "object-tests-pin";

void ObjectTest::startToken(const std::string& tokenInfo) {
  if (!tokenInfo.empty()) writeTokenInfo(tokenInfo);
  createToken("qrncmspkcs11.tok", "ObjectTests", kPin);
  initialize();
  auto ids = slotList();
  ASSERT_FALSE(ids.empty());
  slot = ids[0];
  rw = openSession(slot);
  ASSERT_NE(rw, 0u);
  destroyVisibleObjects();
}

void ObjectTest::restartModule(const std::string& tokenInfo) {
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  if (!tokenInfo.empty()) writeTokenInfo(tokenInfo);
  initialize();
  auto ids = slotList();
  ASSERT_FALSE(ids.empty());
  slot = ids[0];
  rw = openSession(slot);
}

void ObjectTest::loginUser(CK_SESSION_HANDLE session) {
  ASSERT_RV(CKR_OK, login(or_rw(session), CKU_USER, kPin));
}

void ObjectTest::loginSO(CK_SESSION_HANDLE session) {
  ASSERT_RV(CKR_OK, login(or_rw(session), CKU_SO, kPin));
}

void ObjectTest::logout(CK_SESSION_HANDLE session) {
  ASSERT_RV(CKR_OK, f->C_Logout(or_rw(session)));
}

CK_RV ObjectTest::create(CK_SESSION_HANDLE session, Attrs& attrs, CK_OBJECT_HANDLE* handle) {
  return f->C_CreateObject(or_rw(session), attrs.data(), attrs.count(), handle);
}

CK_OBJECT_HANDLE ObjectTest::mustCreate(Attrs attrs, CK_SESSION_HANDLE session) {
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  CK_RV rv = create(session, attrs, &h);
  EXPECT_RV(CKR_OK, rv) << "C_CreateObject";
  if (rv != CKR_OK) return CK_INVALID_HANDLE;
  EXPECT_NE(h, CK_INVALID_HANDLE);
  return h;
}

CK_RV ObjectTest::destroy(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) {
  return f->C_DestroyObject(or_rw(session), handle);
}

CK_RV ObjectTest::set(CK_OBJECT_HANDLE handle, Attrs attrs, CK_SESSION_HANDLE session) {
  return f->C_SetAttributeValue(or_rw(session), handle, attrs.data(), attrs.count());
}

AttributeRead ObjectTest::read(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                               CK_SESSION_HANDLE session) {
  AttributeRead r;
  CK_ATTRIBUTE query{type, nullptr, 0};
  r.rv = f->C_GetAttributeValue(or_rw(session), handle, &query, 1);
  r.length = query.ulValueLen;
  if (r.rv != CKR_OK) return r;
  Bytes buffer(std::max<CK_ULONG>(query.ulValueLen, 1));
  CK_ATTRIBUTE record{type, buffer.data(), query.ulValueLen};
  r.rv = f->C_GetAttributeValue(or_rw(session), handle, &record, 1);
  if (r.rv == CKR_OK) {
    EXPECT_EQ(record.ulValueLen, query.ulValueLen) << "attribute 0x" << std::hex << type;
    buffer.resize(std::min<CK_ULONG>(record.ulValueLen, query.ulValueLen));
    r.value = buffer;
  }
  return r;
}

Bytes ObjectTest::value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                        CK_SESSION_HANDLE session) {
  AttributeRead r = read(handle, type, session);
  EXPECT_RV(CKR_OK, r.rv) << "reading attribute 0x" << std::hex << type << " of object " << handle;
  return r.value;
}

CK_ULONG ObjectTest::ulongValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                CK_SESSION_HANDLE session) {
  Bytes v = value(handle, type, session);
  EXPECT_EQ(v.size(), sizeof(CK_ULONG)) << "attribute 0x" << std::hex << type;
  CK_ULONG out = CK_UNAVAILABLE_INFORMATION;
  if (v.size() == sizeof out) std::memcpy(&out, v.data(), sizeof out);
  return out;
}

bool ObjectTest::boolValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                           CK_SESSION_HANDLE session) {
  Bytes v = value(handle, type, session);
  EXPECT_EQ(v.size(), 1u) << "attribute 0x" << std::hex << type;
  if (!v.empty()) {
    EXPECT_LE(v[0], 1) << "attribute 0x" << std::hex << type;
  }
  return !v.empty() && v[0] == CK_TRUE;
}

SearchResult ObjectTest::find(Attrs attrs, CK_SESSION_HANDLE session, CK_ULONG batch) {
  SearchResult r;
  CK_SESSION_HANDLE s = or_rw(session);
  r.rv = f->C_FindObjectsInit(s, attrs.data(), attrs.count());
  if (r.rv != CKR_OK) return r;
  std::vector<CK_OBJECT_HANDLE> chunk(batch);
  for (int guard = 0; guard < 100000; ++guard) {
    CK_ULONG n = 0;
    CK_RV rv = f->C_FindObjects(s, chunk.data(), batch, &n);
    if (rv != CKR_OK) {
      r.rv = rv;
      break;
    }
    if (n > batch) {
      ADD_FAILURE() << "C_FindObjects gave " << n << " handles for a maximum of " << batch;
      break;
    }
    if (n == 0) break;
    r.handles.insert(r.handles.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
  }
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(s));
  return r;
}

std::vector<CK_OBJECT_HANDLE> ObjectTest::handlesOf(Attrs attrs, CK_SESSION_HANDLE session) {
  SearchResult r = find(std::move(attrs), session);
  EXPECT_RV(CKR_OK, r.rv) << "search";
  return r.handles;
}

std::vector<CK_OBJECT_HANDLE> ObjectTest::tokenObjects(CK_SESSION_HANDLE session) {
  return handlesOf(Attrs().boolean(CKA_TOKEN, true), session);
}

std::string ObjectTest::label(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session) {
  const Bytes v = value(handle, CKA_LABEL, session);
  return std::string(v.begin(), v.end());
}

void ObjectTest::destroyVisibleObjects() {
  CK_SESSION_INFO info{};
  ASSERT_RV(CKR_OK, f->C_GetSessionInfo(rw, &info));
  const bool publicState =
      info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RW_PUBLIC_SESSION;
  if (publicState) loginUser();
  for (CK_OBJECT_HANDLE h : handlesOf(Attrs{})) EXPECT_RV(CKR_OK, destroy(h)) << "object " << h;
  EXPECT_TRUE(handlesOf(Attrs{}).empty()) << "store not empty";
  if (publicState) logout();
}

}  // namespace qrntest
