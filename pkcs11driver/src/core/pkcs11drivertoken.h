// Token: the software token in a slot. It keeps the token information, the
// login state shared by all sessions of the slot, the algorithm factory and
// the token storage (the key database, opened by the first login).
//
// Every operation except the constructor and isPresent starts with the
// presence check: a token whose label is listed in the removal list file is
// absent; the check then closes the storage, logs out and throws
// CKR_TOKEN_NOT_PRESENT. Within a OneCheck, the first check that passed
// serves the later ones.
//
// With the key cache on, the library keys converted from private key
// objects for operations, token and session objects alike, are kept
// (KeyCache) while someone is logged in: the cache is emptied whenever the
// login ends (logout, the token found absent, the token file let go) and
// when the token is initialised; an entry is dropped when its object is
// changed or destroyed here, when content taken in from the file replaced
// or removed its object, and, for a session object (whose store every slot
// shares, changed outside any token), when the world says it was changed,
// destroyed or given a new handle (forgetKeptKeys).
#ifndef QRN_PKCS11DRIVER_TOKEN_H
#define QRN_PKCS11DRIVER_TOKEN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/qrnbuffer.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverprofile.h"
#include "kry/qrnkryalgorithm.h"
#include "kry/qrnkryutility.h"
#include "objects/pkcs11driverobjects.h"
#include "operations/pkcs11driverkeycache.h"
#include "operations/pkcs11drivermechanisms.h"
#include "qrnp11/pkcs11.h"
#include "store/pkcs11drivertokenstorage.h"

namespace PKCS11Driver {

class KeyObject;

enum class LoginState : uint32_t { None = 0, User = 1, SecurityOfficer = 2 };

class Token : public ObjectStore {
 public:
  // factory may be null (the token then has no RNG and no mechanisms). An
  // empty token file name gives a token without storage. keyCache turns
  // the key cache on.
  Token(const QRNString& tokenFile, const QRNKRYAlgorithmFactory* factory,
        const CK_TOKEN_INFO& tokenInfo, bool writeThrough,
        const Profile& profile = classicProfile(), bool keyCache = false);
  ~Token();
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  CK_TOKEN_INFO getTokenInfo();
  const Profile& getProfile() const { return profile_; }
  // The removal test alone, without the presence check's side effects.
  bool isPresent();
  void ensurePresent();

  // Takes the token's lock: C_Login runs beside other calls.
  LoginState login(CK_USER_TYPE userType, const QRNBuffer& pin);
  void logout();
  // The PIN of the logged-in user proved again, for an operation with a key
  // that needs it every time (CKU_CONTEXT_SPECIFIC): CKR_USER_NOT_LOGGED_IN
  // unless the user is logged in, CKR_PIN_INCORRECT for another PIN.
  // Changes no login.
  void proveUserPin(const QRNBuffer& pin);
  void initToken(const QRNBuffer& soPin, const QRNString& label);
  void initPIN(const QRNBuffer& pin);
  void setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin);
  LoginState getLoginState();

  // Keeps the seed for the next generations, or where the profile says so
  // mixes it into the generator (CKR_RANDOM_NO_RNG without CKF_RNG).
  void seedRandom(const QRNBuffer& seed);
  QRNBuffer generateRandom(size_t length);

  // Number of mechanisms; with a buffer, which must hold that many, also the
  // list.
  CK_ULONG getMechanismList(CK_MECHANISM_TYPE* buffer);
  CK_MECHANISM_INFO getMechanismInfo(CK_MECHANISM_TYPE type);

  // Token objects. Lookups and writes need the key database opened by an
  // earlier login (CKR_DEVICE_MEMORY otherwise; where the profile says so,
  // a lookup then finds no token object); private objects are not
  // handed out while nobody is logged in. Before the first login, lookups
  // see the public objects of the file's public section where the profile
  // shows them; writes then answer CKR_USER_NOT_LOGGED_IN.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle);
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes);
  void addObject(const Object& object) override;
  void updateObject(const Object& object) override;
  void destroyObject(CK_OBJECT_HANDLE handle) override;
  bool isLoggedIn() const { return loginState_ != LoginState::None; }
  // The session objects of the handles were changed, destroyed or given new
  // handles: their kept keys go (with the key cache on; nothing otherwise).
  void forgetKeptKeys(const std::vector<CK_OBJECT_HANDLE>& handles);

  // The operations with a key, by the flag their mechanism must have
  // (CKF_ENCRYPT, CKF_DECRYPT, CKF_SIGN, CKF_SIGN_RECOVER,
  // CKF_VERIFY_RECOVER) and the row's maker.
  enum class Operation { kEncrypt, kDecrypt, kSign, kSignRecover, kVerifyRecover };
  // Finds the key object of a handle for an operation (a copy the caller
  // owns), or throws: CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID.
  using KeyFinder = std::function<std::unique_ptr<KeyObject>(CK_OBJECT_HANDLE)>;
  // Starts an operation with a key. Under the token's lock and one presence
  // check: the key, the one kept for the handle (KeyCache=true) or else
  // findKey's; then the mechanism's row, refused (CKR_MECHANISM_INVALID)
  // when its information lacks the operation's flag; where the profile
  // polices usage, the key's flag for the operation
  // (KeyObject::allowsUse; CKR_KEY_FUNCTION_NOT_PERMITTED). Then, without the
  // lock (the key is a copy): the library key, and the row's algorithm for
  // it — CKR_KEY_TYPE_INCONSISTENT for a key of another kind,
  // CKR_DEVICE_ERROR where the library has no such algorithm, a library
  // failure as the profile's standard code where it has one. Returns the
  // algorithm, not yet initialised, which the caller owns.
  std::unique_ptr<QRNKRYAlgorithm> startOperation(Operation operation,
                                                  const CK_MECHANISM& mechanism,
                                                  CK_OBJECT_HANDLE key, const KeyFinder& findKey);
  // The same for a verification (CKF_VERIFY).
  std::unique_ptr<QRNKRYVerifyAlgorithm> startVerification(const CK_MECHANISM& mechanism,
                                                           CK_OBJECT_HANDLE key,
                                                           const KeyFinder& findKey);
  // A digest: the row (CKF_DIGEST) under the lock, then its algorithm.
  std::unique_ptr<QRNKRYAlgorithm> startDigest(const CK_MECHANISM& mechanism);
  // Under the token's lock: CKR_DEVICE_REMOVED when the token is absent,
  // for the steps of a running operation.
  void requirePresentForOperation();
  // The generation row (CKF_GENERATE) of a mechanism the token offers for
  // C_GenerateKey (CKR_MECHANISM_INVALID otherwise), under the token's lock:
  // a secret-key or a domain-parameter row (Mechanism::generateDomain).
  const Mechanism& generationMechanism(const CK_MECHANISM& mechanism);
  // A new secret key value of a secret-key generation row (a domain row:
  // CKR_MECHANISM_INVALID): the row's key type, of the row's one length or
  // of the template's CKA_VALUE_LEN (required where the row has several:
  // CKR_TEMPLATE_INCOMPLETE; outside the row's sizes, or another than its
  // one: CKR_ATTRIBUTE_VALUE_INVALID). DES keys get odd parity. The
  // mechanism takes no parameter (CKR_MECHANISM_PARAM_INVALID).
  std::pair<CK_KEY_TYPE, QRNBuffer> generateSecretKey(const Mechanism& row,
                                                      const CK_MECHANISM& mechanism,
                                                      const AttributeMap& attributes) const;
  // The numbers of a new domain of a domain row into values
  // (Mechanism::DomainGenerator); the mechanism takes no parameter
  // (CKR_MECHANISM_PARAM_INVALID). Reads no state of the token: it needs no
  // lock, and takes long (seconds for a DH domain).
  void generateDomain(const Mechanism& row, const CK_MECHANISM& mechanism,
                      const AttributeMap& attributes, DomainValues& values) const;
  // C_DeriveKey's new key value: length bytes (nothing: the row's own
  // length, see Mechanism::DeriveMaker) derived from the base key by
  // a mechanism the token offers with CKF_DERIVE (CKR_MECHANISM_INVALID
  // otherwise, also where CKA_ALLOWED_MECHANISMS leaves it out). The base
  // key, found under the token's lock, must be of the row's kind and class
  // (Mechanism::keyKind: an EC or DH private key for key agreement;
  // CKR_KEY_TYPE_INCONSISTENT) and say CKA_DERIVE
  // (CKR_KEY_FUNCTION_NOT_PERMITTED); then the row's maker derives without
  // the lock. Also returns the base key's CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE, which the new key's inherit.
  struct DerivedValue {
    QRNBuffer value;  // sensitive
    bool baseAlwaysSensitive = false;
    bool baseNeverExtractable = false;
  };
  DerivedValue deriveKeyValue(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE baseKey,
                              const KeyFinder& findKey, std::optional<size_t> length);
  // C_WrapKey (wrap) and C_UnwrapKey: the mechanism's row, refused
  // (CKR_MECHANISM_INVALID) unless its information has CKF_WRAP (CKF_UNWRAP),
  // and its algorithm with the wrapping (unwrapping) key. The key must suit
  // the row — a secret key of the row's kind, or for RSA the public key to
  // wrap and the private key to unwrap (CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
  // CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) —, allow the mechanism
  // (CKR_MECHANISM_INVALID) and have CKA_WRAP (CKA_UNWRAP) set
  // (CKR_KEY_FUNCTION_NOT_PERMITTED). The algorithm is not yet initialised;
  // the caller owns it.
  struct Wrapping {
    const Mechanism* row = nullptr;
    std::unique_ptr<QRNKRYAlgorithm> algorithm;
  };
  Wrapping startWrapping(bool wrap, const CK_MECHANISM& mechanism, const KeyObject& key);
  // The key-pair generation row of a mechanism the token offers (under the
  // token's lock).
  const Mechanism& keyPairMechanism(const CK_MECHANISM& mechanism);
  // Generates a key pair of the row with the parameters of the templates
  // (Mechanism::PairGenerator). Reads no state of the token but its factory
  // and its profile (fixed for its life): it needs no lock.
  QRNKRYKeyPair generateKeyPair(const Mechanism& row, const AttributeMap& publicTemplate,
                                const AttributeMap& privateTemplate) const;

  const QRNKRYAlgorithmFactory* getFactory() const { return factory_.get(); }
  PKCS11Driver::TokenStorage* getStorage() { return storage_.get(); }

 private:
  // While one lives, a presence check that passed (the token present, its
  // file still usable) answers for the later ones. For sections that hold
  // the token's lock and only read its state: there a second check reads
  // the removal list and the file's state of the same call, as the first
  // did, and could only repeat its answer. Nests.
  class OneCheck {
   public:
    explicit OneCheck(Token& token) : token_(token) { ++token_.oneCheckDepth_; }
    ~OneCheck() {
      if (--token_.oneCheckDepth_ == 0) token_.checkPassed_ = false;
    }
    OneCheck(const OneCheck&) = delete;
    OneCheck& operator=(const OneCheck&) = delete;

   private:
    Token& token_;
  };

  // An operation's key and mechanism row, found under the token's lock.
  struct OperationKey {
    std::optional<QRNKRYKey> kept;
    std::unique_ptr<KeyObject> key;
    // Whether the key, once converted, may be kept (see keyCacheEpoch).
    std::optional<uint64_t> cacheEpoch;
    const Mechanism* row = nullptr;
  };
  OperationKey operationKey(CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE type, CK_FLAGS flag,
                            const KeyFinder& findKey);
  template <class Maker>
  auto startKeyed(CK_FLAGS flag, Maker Mechanism::*maker, const CK_MECHANISM& mechanism,
                  CK_OBJECT_HANDLE key, const KeyFinder& findKey);
  // The mechanism's row, refused (CKR_MECHANISM_INVALID) when its
  // information lacks the operation's flag.
  const Mechanism& operationMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flag);
  // Whether a key converted now may be kept (KeyCache=true and someone
  // logged in), as the cache's epoch to hand to libraryKey; read under
  // the token's lock with the key.
  std::optional<uint64_t> keyCacheEpoch() const;
  // With the key cache on: the presence check, then, while someone is
  // logged in and the key database is open, the library key kept for the
  // handle — what the lookup and the conversion would give, found without
  // a copy of the object (an entry is dropped whenever its object may have
  // changed). nullopt when nothing is kept.
  std::optional<QRNKRYKey> keptKey(CK_OBJECT_HANDLE handle);
  // The library key of an operation: kept in the key cache for a private
  // key object when the cache was usable (cacheEpoch), converted afresh
  // otherwise — for an operation of a private key's private half alone
  // (privateHalf) the key that does only that
  // (PrivateKeyObject::getOperationKey). Reads only the key: it needs no
  // lock.
  QRNKRYKey libraryKey(const KeyObject& keyObject, std::optional<uint64_t> cacheEpoch,
                       bool privateHalf) const;

  bool storageAvailable() const { return storage_ != nullptr && storage_->isAvailable(); }
  // CKR_DEVICE_MEMORY without an open key database, CKR_USER_NOT_LOGGED_IN
  // when it was let go because it could no longer be used or only its
  // public objects are shown.
  void requireStorage() const;
  // The token objects can be looked up: the key database is open, or (where
  // the profile writes public sections, before the login) its public
  // objects are shown.
  bool objectsReadable();
  bool isWriteProtected() const { return (tokenInfo_.flags & CKF_WRITE_PROTECTED) != 0; }
  void copyLabel(const QRNString& label);
  // The row's algorithm for the key (see startOperation); reads only the
  // key and the factory.
  template <class Maker>
  auto makeKeyedAlgorithm(const Mechanism& row, const CK_MECHANISM& mechanism, const QRNKRYKey& key,
                          Maker Mechanism::*maker) const;
  // The checks in front of every token-object write.
  PKCS11Driver::TokenStorage& writableStorage(const Object* object);
  // Asks the storage to log in; a refused PIN becomes CKR_PIN_INCORRECT, a
  // token file that no PIN opens as well, or CKR_DEVICE_ERROR where the
  // profile says so.
  void storageLogin(CK_USER_TYPE userType, const QRNBuffer& pin);
  // Nobody is logged in any more: the kept keys go too.
  void endLogin();
  // After content was taken in from the file: drops the kept keys whose
  // objects it replaced or removed.
  void forgetReplacedKeys();

  // What calls beside others (the module lock shared) hold while they use
  // or change the token's state; calls that hold the module lock alone need
  // not take it. Taken only here, by the token's own methods.
  CallMutex callLock_;
  const Profile& profile_;
  std::unique_ptr<QRNKRYAlgorithmFactory> factory_;
  std::unique_ptr<PKCS11Driver::TokenStorage> storage_;
  CK_TOKEN_INFO tokenInfo_;
  LoginState loginState_ = LoginState::None;
  // The token file was let go (see TokenStorage::refresh) and no login
  // since has opened it again.
  bool storageDropped_ = false;
  QRNBuffer seed_;
  // Set with KeyCache=true; it locks itself.
  std::unique_ptr<KeyCache> keyCache_;
  // The storage's takenInCount() when the kept keys were last checked.
  uint64_t keysCheckedAt_ = 0;
  // OneCheck: how many are alive, whether a check passed in them, and
  // whether the key database was available after it.
  int oneCheckDepth_ = 0;
  bool checkPassed_ = false;
  bool availableAtCheck_ = false;
};

// The removal list file: the default token file path with ".remove" in place
// of its extension.
QRNString removalListPath();

}  // namespace PKCS11Driver

#endif
