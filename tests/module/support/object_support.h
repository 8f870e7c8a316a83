// Support for the tests of the object layer through the entry points:
// templates that own their values, a fixture with a logged-in token and an
// empty object store, attribute reads with the length protocol, searches,
// and key material and certificates made with OpenSSL outside the module.
#ifndef QRN_TESTS_MODULE_OBJECT_SUPPORT_H
#define QRN_TESTS_MODULE_OBJECT_SUPPORT_H

#include <string>
#include <vector>

#include "module_fixture.h"

namespace qrntest {

using Bytes = std::vector<CK_BYTE>;

Bytes bytesOf(const std::string& text);
// Lower-case hexadecimal.
std::string hexOf(const Bytes& bytes);
// "0x" and the value in hexadecimal (attribute types in messages).
std::string hexNumber(CK_ULONG value);
// value as the sizeof(CK_ULONG) bytes of a native CK_ULONG.
Bytes ulongBytes(CK_ULONG value);
Bytes concat(const Bytes& a, const Bytes& b);

// A template that owns its values. data() hands out a CK_ATTRIBUTE array in
// the order the entries were added, pointing into this object; it stays
// valid until the template is changed. Copies are independent.
class Attrs {
 public:
  Attrs& bytes(CK_ATTRIBUTE_TYPE type, const Bytes& value);
  Attrs& text(CK_ATTRIBUTE_TYPE type, const std::string& value);
  Attrs& ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  Attrs& boolean(CK_ATTRIBUTE_TYPE type, bool value);
  // value with a stated length that may be shorter than the value.
  Attrs& sized(CK_ATTRIBUTE_TYPE type, const Bytes& value, CK_ULONG length);
  // A record with a null pValue and the given length.
  Attrs& null(CK_ATTRIBUTE_TYPE type, CK_ULONG length);
  // Removes every entry of type.
  Attrs& without(CK_ATTRIBUTE_TYPE type);
  // Adds the entries of other after these.
  Attrs& add(const Attrs& other);

  CK_ATTRIBUTE* data();
  CK_ULONG count() const { return static_cast<CK_ULONG>(entries_.size()); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    CK_ULONG length;
    bool isNull;
  };
  std::vector<Entry> entries_;
  std::vector<CK_ATTRIBUTE> records_;
  CK_BYTE spare_ = 0;  // what an empty value points at
};

// ---- key material and certificates made outside the module --------------

struct RsaKey {
  Bytes n, e, d, p, q, dp, dq, qinv;
};
// An RSA key of bits bits, made once per process and size.
const RsaKey& rsaKey(int bits);

struct TestCertificate {
  Bytes der;      // the whole certificate
  Bytes subject;  // DER of the subject Name
  Bytes issuer;   // DER of the issuer Name
  Bytes serial;   // DER of the serialNumber INTEGER (tag, length, contents)
};
// An X.509 certificate for the 2048-bit test key with the given subject and
// issuer common names and a serial number whose DER needs a leading zero
// byte; seed varies the serial number.
TestCertificate makeCertificate(const std::string& subjectCn, const std::string& issuerCn,
                                unsigned seed = 1);

// DER of the object identifier of the named curve prime256v1.
Bytes p256Params();

// Templates of the objects C_CreateObject makes.
Attrs secretKeyTemplate(const std::string& label, const Bytes& value, CK_KEY_TYPE type = CKK_AES);
Attrs rsaPublicTemplate(const RsaKey& key, const std::string& label);
Attrs rsaPrivateTemplate(const RsaKey& key, const std::string& label);
Attrs certificateTemplate(const TestCertificate& cert, const std::string& label);

// ---- secret keys made the three ways a session makes them -----------------

// How a secret key comes to be: C_CreateObject of its template; C_UnwrapKey
// (CKM_AES_KEY_WRAP) of its value, which a session key-encryption key
// wrapped first; or C_DeriveKey by CKM_AES_ECB_ENCRYPT_DATA from a session
// base key, of the data that derives its value (decrypted first with the
// base key). The last two need a modern slot.
enum class KeyOrigin { Created, Unwrapped, Derived };
const char* originName(KeyOrigin origin);
// The AES key of value (16, 24 or 32 bytes) and the template (which may say
// CKA_VALUE = value; the other ways leave it out) made in session s the way
// origin says; the session keys made on the way are destroyed again,
// whatever the answer. Answers the first call that fails; *made is the key.
// Takes no test macros: child processes call it too.
CK_RV makeAesKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, KeyOrigin origin, const Bytes& value,
                 Attrs keyTemplate, CK_OBJECT_HANDLE* made);

// ---- the fixture ------------------------------------------------------------

struct AttributeRead {
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_ULONG length = 0;  // ulValueLen after the length query
  Bytes value;          // the value, when both calls succeeded
};

struct SearchResult {
  CK_RV rv = CKR_GENERAL_ERROR;  // of C_FindObjectsInit, else of the first failing call
  std::vector<CK_OBJECT_HANDLE> handles;
};

// One slot on a fresh key database, a read-write session and an object
// store holding no visible object (objects left by earlier tests of the
// same process are destroyed). Nobody is logged in, but the key database is
// open, so handles can be looked up.
class ObjectTest : public ModuleTest {
 protected:
  static const std::string kPin;

  // Writes tokenInfo (when not empty) and a key database, initialises,
  // opens rw, and empties the store.
  void startToken(const std::string& tokenInfo = "");
  // C_Finalize, the token-information file replaced by tokenInfo (when not
  // empty), C_Initialize again; the first slot and a new read-write
  // session. The key database is closed: nothing has been logged in since.
  void restartModule(const std::string& tokenInfo = "");

  void loginUser(CK_SESSION_HANDLE session = 0);
  void loginSO(CK_SESSION_HANDLE session = 0);
  void logout(CK_SESSION_HANDLE session = 0);

  CK_RV create(CK_SESSION_HANDLE session, Attrs& attrs, CK_OBJECT_HANDLE* handle);
  // Creates and expects CKR_OK; 0 on failure.
  CK_OBJECT_HANDLE mustCreate(Attrs attrs, CK_SESSION_HANDLE session = 0);
  CK_RV destroy(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session = 0);
  CK_RV set(CK_OBJECT_HANDLE handle, Attrs attrs, CK_SESSION_HANDLE session = 0);

  // Length query, then a read into a buffer of exactly that length.
  AttributeRead read(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                     CK_SESSION_HANDLE session = 0);
  // The value; fails the test and gives an empty value when reading fails.
  Bytes value(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE session = 0);
  CK_ULONG ulongValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                      CK_SESSION_HANDLE session = 0);
  bool boolValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_SESSION_HANDLE session = 0);

  // A whole search (init, steps of batch handles, final). An empty template
  // is passed as a null array with count 0.
  SearchResult find(Attrs attrs, CK_SESSION_HANDLE session = 0, CK_ULONG batch = 16);
  // The handles of a search that must succeed.
  std::vector<CK_OBJECT_HANDLE> handlesOf(Attrs attrs, CK_SESSION_HANDLE session = 0);
  // The token objects the session sees.
  std::vector<CK_OBJECT_HANDLE> tokenObjects(CK_SESSION_HANDLE session = 0);
  // CKA_LABEL as text; fails the test and gives "" when reading fails.
  std::string label(CK_OBJECT_HANDLE handle, CK_SESSION_HANDLE session = 0);

  // Logs in (unless someone is), destroys every object a search finds,
  // and logs out again if it logged in.
  void destroyVisibleObjects();

  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE rw = 0;

 private:
  CK_SESSION_HANDLE or_rw(CK_SESSION_HANDLE session) const { return session != 0 ? session : rw; }
};

}  // namespace qrntest

#endif
