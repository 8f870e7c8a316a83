// Session: one session that C_OpenSession opened on a slot. It holds its
// handle, its flags, its search and one operation object per kind; its
// CK_STATE comes from the token's login state (shared by all sessions of the
// slot) and its read-write flag. The constructor makes every check of
// session opening and registers the session with its slot; the destructor
// unregisters it. The world owns every session.
#ifndef QRN_PKCS11DRIVER_SESSION_H
#define QRN_PKCS11DRIVER_SESSION_H

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/qrnbuffer.h"
#include "common/pkcs11drivercall.h"
#include "kry/qrnkrykey.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverobjects.h"
#include "operations/pkcs11driverkryalgorithms.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class KeyObject;
struct Mechanism;
class Slot;

class Session {
 public:
  // Draws the handle first, so a refused session still uses one up.
  Session(Slot& slot, CK_FLAGS flags);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CK_SESSION_HANDLE getHandle() const { return handle_; }
  CK_SLOT_ID getSlotId() const { return info_.slotID; }
  bool isReadWrite() const { return (info_.flags & CKF_RW_SESSION) != 0; }
  Slot& getSlot() { return slot_; }
  // Held by calls that run beside calls on other sessions (the module lock
  // shared), so that calls on this session run one at a time.
  CallMutex& callLock() { return callLock_; }

  CK_STATE getState();
  CK_SESSION_INFO getSessionInfo();

  // A CKU_CONTEXT_SPECIFIC login, where the slot's profile knows it,
  // proves the user's PIN for the operation that waits for it
  // (CKR_OPERATION_NOT_INITIALIZED when none does).
  void login(CK_USER_TYPE userType, const QRNBuffer& pin);
  void logout();
  void initPIN(const QRNBuffer& pin);
  void setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin);

  // Objects: token objects come through the token, session objects from
  // the session object store. Lookups return copies; CKR_OBJECT_HANDLE_INVALID
  // for an unknown handle or a private object while nobody is logged in.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle);
  // CKR_KEY_HANDLE_INVALID when the object is not a key.
  std::unique_ptr<KeyObject> getKey(CK_OBJECT_HANDLE handle);
  CK_OBJECT_HANDLE createObject(const AttributeMap& attributes);
  // A new object with the object's attributes and the template's changes
  // (Object::copyAttributes), stored where its CKA_TOKEN says; returns its
  // handle. CKR_FUNCTION_NOT_SUPPORTED where the slot's profile offers no
  // copying; CKR_SESSION_READ_ONLY for a token copy in a read-only session;
  // CKR_USER_NOT_LOGGED_IN for a private copy without a login.
  CK_OBJECT_HANDLE copyObject(CK_OBJECT_HANDLE handle, const AttributeMap& attributes);
  void destroyObject(CK_OBJECT_HANDLE handle);
  // C_GenerateKey in two steps, so that a new domain (seconds of work) is
  // found while other calls run. generateKeyObject makes the object: a new
  // secret key of a secret-key mechanism and the template
  // (SecretKeyObject), or a new domain of a domain-parameter mechanism
  // (DomainParametersObject::generatedValues, Token::generateDomain); the
  // caller owns it. CKR_SESSION_READ_ONLY for a token object in a read-only
  // session, CKR_TEMPLATE_INCONSISTENT for a CKA_CLASS other than the
  // mechanism's (CKO_SECRET_KEY, CKO_DOMAIN_PARAMETERS); it reads no login
  // state, which calls beside it may change. storeGenerated, under the
  // module lock held alone, refuses a private object without a login
  // (CKR_USER_NOT_LOGGED_IN), stores it where its CKA_TOKEN says and
  // returns its handle.
  std::unique_ptr<Object> generateKeyObject(const CK_MECHANISM& mechanism,
                                            const AttributeMap& attributes);
  CK_OBJECT_HANDLE storeGenerated(Object& object);
  // C_DeriveKey: a new secret key derived from the base key by the
  // mechanism (Token::deriveKeyValue), of the template's CKA_KEY_TYPE
  // (CKK_GENERIC_SECRET without one) and of the length
  // SecretKeyObject::valueLengthFor gives (without one, the mechanism's
  // own), stored as generateKeyObject's keys are
  // (and refused as they are), with CKA_LOCAL false and the protection
  // flags it inherits from the base key. Nothing is created on a failure.
  CK_OBJECT_HANDLE deriveKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE baseKey,
                             const AttributeMap& attributes);
  // C_WrapKey: the key's bytes — a secret key's value, or where the row
  // takes private keys a private key's PrivateKeyInfo — encrypted under the
  // wrapping key (Token::startWrapping). An unknown wrapping key answers
  // CKR_WRAPPING_KEY_HANDLE_INVALID, an unknown key CKR_KEY_HANDLE_INVALID;
  // a key without CKA_EXTRACTABLE CKR_KEY_UNEXTRACTABLE; a public key, a
  // private key for a row of secret keys, or a key with
  // CKA_WRAP_WITH_TRUSTED under a wrapping key without CKA_TRUSTED (or
  // while nobody is logged in: a token key's stored trust may then come
  // from the unauthenticated public section)
  // CKR_KEY_NOT_WRAPPABLE, as is a sensitive key under a wrapping key that
  // the profile's key separation refuses (checkSeparation); bytes the
  // mechanism cannot wrap (the length) CKR_KEY_SIZE_RANGE.
  QRNBuffer wrapKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE wrappingKey,
                    CK_OBJECT_HANDLE key);
  // C_UnwrapKey: a new secret or private key (the template's CKA_CLASS and
  // CKA_KEY_TYPE, both required: CKR_TEMPLATE_INCOMPLETE) of the wrapped
  // bytes decrypted under the unwrapping key (SecretKeyObject::unwrapped,
  // PrivateKeyObject::unwrapped), stored where its CKA_TOKEN says; returns
  // its handle. A blob of a length the mechanism cannot unwrap answers
  // CKR_WRAPPED_KEY_LEN_RANGE, one that does not decrypt or decode
  // CKR_WRAPPED_KEY_INVALID; an unknown unwrapping key
  // CKR_UNWRAPPING_KEY_HANDLE_INVALID; where the profile separates key
  // roles, a key that is not sensitive out of an unwrapping key that cannot
  // decrypt CKR_TEMPLATE_INCONSISTENT; the session and login rules are
  // createObject's. Nothing is stored unless every check passed.
  CK_OBJECT_HANDLE unwrapKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE unwrappingKey,
                             std::span<const uint8_t> wrapped, const AttributeMap& attributes);
  // Object::getSize of the object.
  CK_ULONG getObjectSize(CK_OBJECT_HANDLE handle);
  void getAttributeValue(CK_OBJECT_HANDLE handle, const AttributeMap& attributes);
  // Object::setAttributes, then the change stored. A key made trusted
  // outside the security officer's session answers CKR_ATTRIBUTE_READ_ONLY
  // and keeps what it was.
  void setAttributeValue(CK_OBJECT_HANDLE handle, const AttributeMap& attributes);
  // Token objects first, then session objects, each in ascending handles.
  // CKR_OPERATION_ACTIVE while handles of an earlier search are waiting.
  void findObjectsInit(const AttributeMap& attributes);
  // Hands out up to maximum waiting handles; 0 when none wait.
  CK_ULONG findObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum);
  void findObjectsFinal();

  // Each starts an operation of its kind with the algorithm the token makes
  // (Token::startOperation, which checks the key, the mechanism and the
  // key's kind). Fails with CKR_OPERATION_ACTIVE while an operation of the
  // same kind is busy (KryAlgorithm::isBusy); a failed start changes
  // nothing.
  void encryptInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  void decryptInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  void signInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  // Offered by the entry points only where the slot's profile verifies.
  void verifyInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  // Offered by the entry points only where the slot's profile recovers
  // signatures: kinds of their own, beside signing and verifying.
  void signRecoverInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  void verifyRecoverInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key);
  void digestInit(const CK_MECHANISM& mechanism);
  // Adds a secret key's value to the active digest. CKR_KEY_INDIGESTIBLE
  // for a public or private key, CKR_KEY_HANDLE_INVALID for another object.
  void digestKey(CK_OBJECT_HANDLE key);

  // The session's operation object of each kind, for the update and final
  // calls of the entry points. Each fails with CKR_DEVICE_REMOVED when the
  // token has gone. The session owns them.
  EncryptionAlgorithm& encryption();
  DecryptionAlgorithm& decryption();
  SignatureAlgorithm& signature();
  VerificationAlgorithm& verification();
  DigestAlgorithm& digest();
  SignatureAlgorithm& signRecovery();
  RecoveryAlgorithm& verifyRecovery();
  // CKR_DEVICE_REMOVED when the token has gone.
  void checkOperationAccess();
  // The kinds of operation, for endOperation.
  enum class OperationKind {
    kEncrypt,
    kDecrypt,
    kSign,
    kVerify,
    kDigest,
    kSignRecover,
    kVerifyRecover
  };
  // Ends the operation of the kind, whatever its state and the token's
  // (KryAlgorithm::end): the end of an operation whose call failed.
  void endOperation(OperationKind kind);

  // Key-pair generation in two calls, so that the keys are computed while
  // other calls run. generateKeyPairValues checks the templates and the
  // mechanism and returns the generated key records (CKR_SESSION_READ_ONLY,
  // CKR_MECHANISM_INVALID, CKR_TEMPLATE_INCONSISTENT,
  // CKR_ATTRIBUTE_VALUE_INVALID). storeKeyPair, under the module lock held
  // alone, stores both keys and returns their handles; when the private key
  // cannot be stored the public one is removed again and the failure thrown.
  QRNKRYKeyPair generateKeyPairValues(const CK_MECHANISM& mechanism,
                                      const AttributeMap& publicTemplate,
                                      const AttributeMap& privateTemplate);
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> storeKeyPair(const QRNKRYKeyPair& pair,
                                                             const AttributeMap& publicTemplate,
                                                             const AttributeMap& privateTemplate);

 private:
  // How the token finds the key of an operation (Token::KeyFinder): getKey.
  // Finds keys for the token's operation starts; where needsPin is given it
  // is set when the key found needs the user's PIN for this operation
  // (CKA_ALWAYS_AUTHENTICATE).
  std::function<std::unique_ptr<KeyObject>(CK_OBJECT_HANDLE)> keyFinder(bool* needsPin = nullptr);
  // The handles of the objects this session sees that match the template:
  // token objects as the token shows them, then session objects (private
  // ones while someone is logged in), as a search finds them.
  std::vector<CK_OBJECT_HANDLE> visibleMatches(const AttributeMap& attributes);
  // Where the profile separates key roles: CKR_KEY_NOT_WRAPPABLE unless the
  // wrapping key may wrap the sensitive key `wrapped` (Profile::
  // keySeparation); trusted: whether the wrapping key's trust counts.
  void checkSeparation(const KeyObject& wrapping, const KeyObject& wrapped, bool trusted);
  // The token for a token object, the session object store otherwise.
  ObjectStore& storeFor(const Object& object);
  // Stores a new object where it lives; a session object belongs to this
  // session where the profile says so. A key trusted (CKA_TRUSTED) that was
  // not before (trustedBefore: a copy's source) needs the security officer:
  // CKR_ATTRIBUTE_READ_ONLY for anyone else, and nothing is stored.
  void addObject(Object& object, bool trustedBefore = false);
  // CKR_ATTRIBUTE_READ_ONLY when a key becomes trusted outside the security
  // officer's session.
  void checkTrustGiven(bool trustedBefore, const Object& object);
  CallMutex callLock_;
  CK_SESSION_HANDLE handle_;
  CK_SESSION_INFO info_{};
  Slot& slot_;
  std::deque<CK_OBJECT_HANDLE> findResults_;
  EncryptionAlgorithm encryption_;
  DecryptionAlgorithm decryption_;
  SignatureAlgorithm signature_;
  VerificationAlgorithm verification_;
  DigestAlgorithm digest_;
  SignatureAlgorithm signRecovery_;
  RecoveryAlgorithm verifyRecovery_;
  // The signature, signature with recovery or decryption begun with a key
  // that needs the PIN for every use waits for a CKU_CONTEXT_SPECIFIC
  // login: until then its steps answer CKR_USER_NOT_LOGGED_IN.
  bool signatureNeedsPin_ = false;
  bool decryptionNeedsPin_ = false;
  bool signRecoveryNeedsPin_ = false;
};

}  // namespace PKCS11Driver

#endif
