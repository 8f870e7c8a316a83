#include "core/pkcs11drivertoken.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverexception.h"
#include "core/pkcs11driverconfig.h"
#include "kry/qrnkrykey.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "objects/pkcs11driverobjects.h"
#include "operations/pkcs11driverkryalgorithms.h"
#include "operations/pkcs11drivermechanisms.h"
#include "store/pkcs11driverstorage.h"

namespace PKCS11Driver {

namespace {

// A file of this name in the current directory is removed whenever a token
// is built; nothing in the module reads or writes it.
constexpr const char* kStalePasswordFile = "qrncmspkcs11.password";

constexpr size_t kLabelWidth = 32;

}  // namespace

QRNString removalListPath() { return qrn_basename(defaultTokenFilePath()) + ".remove"; }

namespace {

// The removal list's name is fixed at load, as the default token file is.
const QRNString& theRemovalListPath() {
  static const QRNString path = removalListPath();
  return path;
}

}  // namespace

Token::Token(const QRNString& tokenFile, const QRNKRYAlgorithmFactory* factory,
             const CK_TOKEN_INFO& tokenInfo, bool writeThrough, const Profile& profile,
             bool keyCache)
    : profile_(profile), tokenInfo_(tokenInfo) {
  seed_.setSensitiveData();
  if (keyCache) keyCache_ = std::make_unique<KeyCache>();
  if (factory != nullptr) {
    factory_ = factory->clone();
  } else {
    tokenInfo_.flags &= ~CKF_RNG;
  }
  if (!tokenFile.empty()) {
    std::remove(kStalePasswordFile);
    storage_ = std::make_unique<PKCS11Driver::TokenStorage>(
        tokenFile, isWriteProtected(), writeThrough, profile_.storedAttributes,
        profile_.publicObjectsBeforeLogin, profile_.secretKeys || profile_.dataObjects);
    if (storage_->isOpen()) {
      const QRNString label = storage_->getLabel();
      if (!label.empty()) copyLabel(label);
    }
  }
}

Token::~Token() = default;

void Token::copyLabel(const QRNString& label) {
  std::memcpy(tokenInfo_.label, label.data(), std::min(label.size(), kLabelWidth));
}

namespace {

// The labels of the removal list file (its 32-character lines), read again
// only in a call at whose start the file may have changed (FileDependent).
// A list that cannot be read, is not a regular file or is larger than
// kMaxConfigFileSize removes nothing, as a missing one does.
std::vector<QRNString> readRemovedLabels() {
  std::vector<QRNString> labels;
  const QRNString& path = theRemovalListPath();
  // Mostly there is no list; spare that case the exception.
  if (qrn_access(path, 4) != 0) return labels;
  QRNBuffer bytes;
  try {
    bytes = qrnReadFile(path, kMaxConfigFileSize);
  } catch (const QRNException&) {
    return labels;
  }
  std::istringstream in{QRNString(bytes.asText())};
  char line[64];
  // getline fails on a line that does not fit the buffer, which ends the
  // reading as well as the end of the file does.
  while (in.getline(line, sizeof line)) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == kLabelWidth) labels.emplace_back(line, length);
  }
  return labels;
}

std::vector<QRNString> removedLabels() {
  static FileDependent<std::vector<QRNString>> labels(theRemovalListPath());
  return labels.get(readRemovedLabels);
}

}  // namespace

bool Token::isPresent() {
  if (factory_ == nullptr && !storageAvailable()) return false;
  const std::string_view label(reinterpret_cast<const char*>(tokenInfo_.label), kLabelWidth);
  for (const QRNString& removed : removedLabels()) {
    if (removed == label) return false;
  }
  return true;
}

void Token::ensurePresent() {
  if (checkPassed_) return;
  if (!isPresent()) {
    // Public objects shown before a login go too.
    if (storageAvailable() || (storage_ != nullptr && storage_->isShowingPublic())) {
      storage_->close();
    }
    endLogin();
    P11_THROW(CKR_TOKEN_NOT_PRESENT);
  }
  // Other processes' changes to the token file are taken in here; a file
  // that can no longer be used with the held PIN ends the login.
  bool usable = true;
  if (storage_ != nullptr && !storage_->refresh()) {
    endLogin();
    storageDropped_ = true;
    usable = false;
  }
  forgetReplacedKeys();
  const bool available = storageAvailable();
  if (available) copyLabel(storage_->getLabel());
  // A file let go changes what a later check finds: that one runs in full.
  checkPassed_ = usable && oneCheckDepth_ > 0;
  availableAtCheck_ = available;
}

void Token::endLogin() {
  loginState_ = LoginState::None;
  if (keyCache_) keyCache_->clear();
}

void Token::forgetReplacedKeys() {
  if (!keyCache_ || storage_ == nullptr) return;
  const uint64_t takenIn = storage_->takenInCount();
  if (takenIn == keysCheckedAt_) return;
  keysCheckedAt_ = takenIn;
  if (!storage_->isOpen()) {
    keyCache_->clear();
    return;
  }
  keyCache_->forgetStale([&](CK_OBJECT_HANDLE handle) { return storage_->getObject(handle); });
}

void Token::requireStorage() const {
  if (storageAvailable()) return;
  // Writing needs the PIN that opens the key database.
  const bool needsLogin = storageDropped_ || (storage_ != nullptr && storage_->isShowingPublic());
  P11_THROW(needsLogin ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_MEMORY);
}

bool Token::objectsReadable() {
  if (storageAvailable()) return true;
  return storage_ != nullptr && !isLoggedIn() && storage_->showPublic();
}

CK_TOKEN_INFO Token::getTokenInfo() {
  ensurePresent();
  return tokenInfo_;
}

LoginState Token::getLoginState() {
  ensurePresent();
  return loginState_;
}

void Token::storageLogin(CK_USER_TYPE userType, const QRNBuffer& pin) {
  if (storage_ == nullptr) P11_THROW(CKR_PIN_INCORRECT);
  try {
    storage_->login(userType, pin);
  } catch (const QRNException& e) {
    // The storage's opening traced the reason once.
    if (e.getError() == qrnerr::kDataStoreUnusable && profile_.unusableTokenFileIsDeviceError) {
      P11_THROW(CKR_DEVICE_ERROR);
    }
    P11_THROW(CKR_PIN_INCORRECT);
  }
  storageDropped_ = false;
}

LoginState Token::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  std::lock_guard<CallMutex> lock(callLock_);
  ensurePresent();
  if (loginState_ != LoginState::None) {
    const bool sameType = (loginState_ == LoginState::SecurityOfficer) == (userType == CKU_SO);
    P11_THROW(profile_.officerRules && !sameType ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                                                 : CKR_USER_ALREADY_LOGGED_IN);
  }
  const CK_FLAGS countLow = userType == CKU_SO ? CKF_SO_PIN_COUNT_LOW : CKF_USER_PIN_COUNT_LOW;
  try {
    storageLogin(userType, pin);
  } catch (const PKCS11DriverException& e) {
    if (profile_.pinCountLowAfterFailure && e.getReturnValue() == CKR_PIN_INCORRECT) {
      tokenInfo_.flags |= countLow;
    }
    throw;
  }
  if (profile_.pinCountLowAfterFailure) tokenInfo_.flags &= ~countLow;
  // The user type is looked at only once the PIN is accepted.
  if (userType == CKU_SO) {
    loginState_ = LoginState::SecurityOfficer;
  } else if (userType == CKU_USER) {
    loginState_ = LoginState::User;
  } else {
    P11_THROW(CKR_USER_TYPE_INVALID);
  }
  return loginState_;
}

void Token::proveUserPin(const QRNBuffer& pin) {
  std::lock_guard<CallMutex> lock(callLock_);
  ensurePresent();
  if (loginState_ != LoginState::User) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  storageLogin(CKU_USER, pin);
}

void Token::logout() {
  ensurePresent();
  if (loginState_ == LoginState::None) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  if (storageAvailable()) storage_->logout();
  endLogin();
}

void Token::initToken(const QRNBuffer& soPin, const QRNString& label) {
  ensurePresent();
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  storageLogin(CKU_SO, soPin);
  QRNString newLabel = label.substr(0, std::min(label.size(), kLabelWidth));
  newLabel.resize(kLabelWidth, ' ');
  if (storageAvailable()) storage_->initToken(newLabel);
  if (keyCache_) keyCache_->clear();
  copyLabel(newLabel);
}

void Token::initPIN(const QRNBuffer& pin) {
  ensurePresent();
  if (loginState_ != LoginState::SecurityOfficer) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  if (storageAvailable()) storage_->initPIN(pin);
}

void Token::setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  ensurePresent();
  if (loginState_ == LoginState::None) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  // A second check before the PIN is proved, as in getObject: required.
  ensurePresent();
  storageLogin(loginState_ == LoginState::SecurityOfficer ? CKU_SO : CKU_USER, oldPin);
  if (oldPin.compare(newPin) == 0) P11_THROW(CKR_PIN_INCORRECT);
  if (storageAvailable()) storage_->setPIN(oldPin, newPin);
}

void Token::seedRandom(const QRNBuffer& seed) {
  std::unique_lock<CallMutex> lock(callLock_);
  ensurePresent();
  if (!profile_.seedRandom) {
    seed_ = seed;
    return;
  }
  if ((tokenInfo_.flags & CKF_RNG) == 0) P11_THROW(CKR_RANDOM_NO_RNG);
  // The generator locks itself.
  lock.unlock();
  QRNKRYUtility::mixIntoRandom(seed);
}

QRNBuffer Token::generateRandom(size_t length) {
  std::unique_lock<CallMutex> lock(callLock_);
  ensurePresent();
  if (loginState_ == LoginState::None && !profile_.randomWithoutLogin) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  if ((tokenInfo_.flags & CKF_RNG) == 0) P11_THROW(CKR_RANDOM_NO_RNG);
  // The generator itself is safe for several threads; the seed is copied.
  const QRNBuffer seed = seed_;
  lock.unlock();
  return QRNKRYUtility::generateRandomData(length, seed.isEmpty() ? nullptr : &seed,
                                           factory_.get());
}

CK_ULONG Token::getMechanismList(CK_MECHANISM_TYPE* buffer) {
  ensurePresent();
  if (factory_ == nullptr) return 0;
  const auto list = announcedMechanisms(profile_);
  if (buffer != nullptr) std::copy(list.begin(), list.end(), buffer);
  return list.size();
}

CK_MECHANISM_INFO Token::getMechanismInfo(CK_MECHANISM_TYPE type) {
  ensurePresent();
  if (factory_ == nullptr) P11_THROW(CKR_MECHANISM_INVALID);
  const auto info = mechanismInfo(type, profile_);
  if (!info) P11_THROW(CKR_MECHANISM_INVALID);
  return *info;
}

std::unique_ptr<Object> Token::getObject(CK_OBJECT_HANDLE handle) {
  ensurePresent();
  if (!objectsReadable()) {
    // A file let go still needs the login; one never opened holds no
    // object yet where the profile says so.
    if (profile_.lookupsBeforeLogin && !storageDropped_) return nullptr;
    requireStorage();
  }
  std::unique_ptr<Object> object = storage_->getObject(handle);
  // Checked again after the lookup, as the token's object calls are: a token
  // found absent meanwhile answers CKR_TOKEN_NOT_PRESENT rather than hand out
  // an object. Within one call the removal list is read at most once (FileDependent), so
  // the second check costs no file access; do not drop it.
  ensurePresent();
  if (object != nullptr && object->isPrivate() && !isLoggedIn()) return nullptr;
  return object;
}

std::vector<CK_OBJECT_HANDLE> Token::findObjects(const AttributeMap& attributes) {
  ensurePresent();
  if (!objectsReadable()) return {};
  // Required for the same reason as in getObject.
  ensurePresent();
  return findVisible(attributes, isLoggedIn(),
                     [&](const AttributeMap& t) { return storage_->findObjects(t); });
}

PKCS11Driver::TokenStorage& Token::writableStorage(const Object* object) {
  ensurePresent();
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  if (object != nullptr && !object->isTokenObject()) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  // Where public objects can be shown, a write before the login answers
  // that it needs the login, whether or not anything was looked up first.
  objectsReadable();
  requireStorage();
  return *storage_;
}

void Token::addObject(const Object& object) { writableStorage(&object).addObject(object); }

void Token::updateObject(const Object& object) {
  if (keyCache_) keyCache_->forget(object.getHandle());
  writableStorage(&object).updateObject(object);
}

void Token::destroyObject(CK_OBJECT_HANDLE handle) {
  if (keyCache_) keyCache_->forget(handle);
  writableStorage(nullptr).destroyObject(handle);
}

void Token::forgetKeptKeys(const std::vector<CK_OBJECT_HANDLE>& handles) {
  if (!keyCache_) return;
  for (CK_OBJECT_HANDLE handle : handles) keyCache_->forget(handle);
}

// ---- algorithm factories -------------------------------------------------

namespace {

void requireKind(const QRNKRYKey& key, int kind) {
  if (key.getAlgorithm() != kind) P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
}

// A parameter given to a row that reads none, where the profile polices it.
void refuseUnusedParameter(const Mechanism& row, const CK_MECHANISM& mechanism,
                           const Profile& profile) {
  if (profile.modePolicing && row.ignoresParameter && mechanism.ulParameterLen != 0) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
}

std::unique_ptr<QRNKRYAlgorithm> madeOrDeviceError(std::unique_ptr<QRNKRYAlgorithm> algorithm) {
  if (algorithm == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  return algorithm;
}

}  // namespace

const Mechanism& Token::operationMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flag) {
  if ((getMechanismInfo(type).flags & flag) == 0) P11_THROW(CKR_MECHANISM_INVALID);
  return *findMechanism(type, profile_);
}

std::optional<uint64_t> Token::keyCacheEpoch() const {
  if (!keyCache_ || !isLoggedIn()) return std::nullopt;
  return keyCache_->epoch();
}

std::optional<QRNKRYKey> Token::keptKey(CK_OBJECT_HANDLE handle) {
  if (!keyCache_) return std::nullopt;
  // The first steps of getObject; the lookup follows only where it would
  // reach the key database's objects.
  ensurePresent();
  const bool available = checkPassed_ ? availableAtCheck_ : storageAvailable();
  if (!isLoggedIn() || !available) return std::nullopt;
  return keyCache_->kept(handle);
}

QRNKRYKey Token::libraryKey(const KeyObject& keyObject, std::optional<uint64_t> cacheEpoch,
                            bool privateHalf) const {
  if (keyObject.getClass() != CKO_PRIVATE_KEY) return keyObject.getKryKey();
  const auto& privateKey = static_cast<const PrivateKeyObject&>(keyObject);
  // A key limited to some mechanisms, one that needs the PIN at every use,
  // or where usage is policed one that may not sign, is not kept: a kept
  // key is used without a look at its object, so none of it would be
  // checked.
  if (keyCache_ && cacheEpoch && keyObject.getAllowedMechanisms().isEmpty() &&
      !privateKey.isAlwaysAuthenticate() &&
      (!profile_.modePolicing || keyObject.allowsUse(CKF_SIGN))) {
    return keyCache_->keyOf(privateKey, *cacheEpoch);
  }
  return privateHalf ? privateKey.getOperationKey() : privateKey.getKryKey();
}

template <class Maker>
auto Token::makeKeyedAlgorithm(const Mechanism& m, const CK_MECHANISM& mechanism,
                               const QRNKRYKey& key, Maker Mechanism::*maker) const {
  // Flagged, but nothing does it: the library has no such algorithm.
  if (m.*maker == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  requireKind(key, m.keyKind);
  try {
    auto algorithm = (m.*maker)(*factory_, mechanism, key);
    if (algorithm == nullptr) P11_THROW(CKR_DEVICE_ERROR);
    return algorithm;
  } catch (const QRNException& e) {
    throwStandardCode(e);
    throw;
  }
}

Token::OperationKey Token::operationKey(CK_OBJECT_HANDLE handle, CK_MECHANISM_TYPE type,
                                        CK_FLAGS flag, const KeyFinder& findKey) {
  std::lock_guard<CallMutex> lock(callLock_);
  // What follows only reads the token.
  const OneCheck oneCheck(*this);
  OperationKey found;
  // Where usage is policed a kept key signs and does nothing else: every
  // other use looks at the object, whose flags decide (libraryKey).
  if (!profile_.modePolicing || flag == CKF_SIGN) found.kept = keptKey(handle);
  if (!found.kept) found.key = findKey(handle);
  found.row = &operationMechanism(type, flag);
  if (found.key != nullptr && !found.key->allowsMechanism(type)) P11_THROW(CKR_MECHANISM_INVALID);
  if (found.key != nullptr && profile_.modePolicing && !found.key->allowsUse(flag)) {
    P11_THROW(CKR_KEY_FUNCTION_NOT_PERMITTED);
  }
  // Only a conversion needs it.
  if (!found.kept) found.cacheEpoch = keyCacheEpoch();
  return found;
}

template <class Maker>
auto Token::startKeyed(CK_FLAGS flag, Maker Mechanism::*maker, const CK_MECHANISM& mechanism,
                       CK_OBJECT_HANDLE key, const KeyFinder& findKey) {
  const OperationKey found = operationKey(key, mechanism.mechanism, flag, findKey);
  // A verification with a private key takes its public half.
  const QRNKRYKey libraryKeyOfOperation =
      found.kept ? *found.kept : libraryKey(*found.key, found.cacheEpoch, flag != CKF_VERIFY);
  // The key's kind before the parameter, as the makers check them.
  if (found.row->*maker != nullptr) requireKind(libraryKeyOfOperation, found.row->keyKind);
  refuseUnusedParameter(*found.row, mechanism, profile_);
  return makeKeyedAlgorithm(*found.row, mechanism, libraryKeyOfOperation, maker);
}

std::unique_ptr<QRNKRYAlgorithm> Token::startOperation(Operation operation,
                                                       const CK_MECHANISM& mechanism,
                                                       CK_OBJECT_HANDLE key,
                                                       const KeyFinder& findKey) {
  switch (operation) {
    case Operation::kEncrypt:
      return startKeyed(CKF_ENCRYPT, &Mechanism::encrypt, mechanism, key, findKey);
    case Operation::kDecrypt:
      return startKeyed(CKF_DECRYPT, &Mechanism::decrypt, mechanism, key, findKey);
    case Operation::kSign:
      return startKeyed(CKF_SIGN, &Mechanism::sign, mechanism, key, findKey);
    case Operation::kSignRecover:
      return startKeyed(CKF_SIGN_RECOVER, &Mechanism::signRecover, mechanism, key, findKey);
    case Operation::kVerifyRecover:
      return startKeyed(CKF_VERIFY_RECOVER, &Mechanism::verifyRecover, mechanism, key, findKey);
  }
  P11_THROW(CKR_GENERAL_ERROR);
}

std::unique_ptr<QRNKRYVerifyAlgorithm> Token::startVerification(const CK_MECHANISM& mechanism,
                                                                CK_OBJECT_HANDLE key,
                                                                const KeyFinder& findKey) {
  return startKeyed(CKF_VERIFY, &Mechanism::verify, mechanism, key, findKey);
}

std::unique_ptr<QRNKRYAlgorithm> Token::startDigest(const CK_MECHANISM& mechanism) {
  const Mechanism* row = nullptr;
  {
    std::lock_guard<CallMutex> lock(callLock_);
    row = &operationMechanism(mechanism.mechanism, CKF_DIGEST);
  }
  if (row->digest == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  refuseUnusedParameter(*row, mechanism, profile_);
  return madeOrDeviceError(row->digest(*factory_, mechanism));
}

void Token::requirePresentForOperation() {
  std::lock_guard<CallMutex> lock(callLock_);
  if (!isPresent()) P11_THROW(CKR_DEVICE_REMOVED);
}

const Mechanism& Token::generationMechanism(const CK_MECHANISM& mechanism) {
  std::lock_guard<CallMutex> lock(callLock_);
  ensurePresent();
  const Mechanism& row = operationMechanism(mechanism.mechanism, CKF_GENERATE);
  if (!row.generatedKeyType || row.generate != nullptr) P11_THROW(CKR_MECHANISM_INVALID);
  return row;
}

namespace {

// The generation mechanisms take no parameter.
void noGenerationParameter(const CK_MECHANISM& mechanism) {
  if (mechanism.pParameter != nullptr || mechanism.ulParameterLen != 0) {
    P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  }
}

}  // namespace

std::pair<CK_KEY_TYPE, QRNBuffer> Token::generateSecretKey(const Mechanism& row,
                                                           const CK_MECHANISM& mechanism,
                                                           const AttributeMap& attributes) const {
  if (!row.generatedKeyType || row.generate != nullptr || row.generateDomain != nullptr) {
    P11_THROW(CKR_MECHANISM_INVALID);
  }
  noGenerationParameter(mechanism);
  CK_ULONG length = row.minKeySize;
  const CK_ATTRIBUTE* valueLength = findAttribute(attributes, CKA_VALUE_LEN);
  if (valueLength != nullptr) {
    length = readULong(*valueLength);
  } else if (row.minKeySize != row.maxKeySize) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  if (length < row.minKeySize || length > row.maxKeySize) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  const CK_KEY_TYPE type = *row.generatedKeyType;
  const bool des = type == CKK_DES || type == CKK_DES2 || type == CKK_DES3;
  return {type, QRNKRYUtility::generateSecretKeyValue(length, des)};
}

void Token::generateDomain(const Mechanism& row, const CK_MECHANISM& mechanism,
                           const AttributeMap& attributes, DomainValues& values) const {
  if (row.generateDomain == nullptr) P11_THROW(CKR_MECHANISM_INVALID);
  noGenerationParameter(mechanism);
  row.generateDomain(attributes, values);
}

Token::DerivedValue Token::deriveKeyValue(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE baseKey,
                                          const KeyFinder& findKey, std::optional<size_t> length) {
  const Mechanism* row = nullptr;
  std::unique_ptr<KeyObject> base;
  {
    std::lock_guard<CallMutex> lock(callLock_);
    const OneCheck oneCheck(*this);
    ensurePresent();
    base = findKey(baseKey);
    row = &operationMechanism(mechanism.mechanism, CKF_DERIVE);
    if (!base->allowsMechanism(mechanism.mechanism)) P11_THROW(CKR_MECHANISM_INVALID);
  }
  if (row->derive == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  // Key agreement takes the private half; the other rows derive from a
  // secret key. The library key says the kind.
  const bool agreement =
      row->keyKind == QRNKRYKey::kAlgorithmEC || row->keyKind == QRNKRYKey::kAlgorithmDH;
  if (base->getClass() != (agreement ? CKO_PRIVATE_KEY : CKO_SECRET_KEY)) {
    P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
  }
  const QRNKRYKey key = base->getKryKey();
  requireKind(key, row->keyKind);
  if (!base->isDerive()) P11_THROW(CKR_KEY_FUNCTION_NOT_PERMITTED);
  DerivedValue derived;
  if (agreement) {
    const auto& privateKey = static_cast<const PrivateKeyObject&>(*base);
    derived.baseAlwaysSensitive = privateKey.isAlwaysSensitive();
    derived.baseNeverExtractable = privateKey.isNeverExtractable();
  } else {
    const SecretKeyFlags& flags = static_cast<const SecretKeyObject&>(*base).getFlags();
    derived.baseAlwaysSensitive = flags.alwaysSensitive;
    derived.baseNeverExtractable = flags.neverExtractable;
  }
  try {
    derived.value = row->derive(*factory_, mechanism, key, length);
  } catch (const QRNException& e) {
    throwStandardCode(e);
    throw;
  }
  return derived;
}

namespace {

// CKA_WRAP of a wrapping key, CKA_UNWRAP of an unwrapping one, as stored.
bool permitsWrapping(const KeyObject& key, bool wrap) {
  switch (key.getClass()) {
    case CKO_SECRET_KEY: {
      const SecretKeyFlags& flags = static_cast<const SecretKeyObject&>(key).getFlags();
      return wrap ? flags.wrap : flags.unwrap;
    }
    case CKO_PUBLIC_KEY:
      return wrap && static_cast<const PublicKeyObject&>(key).getWrapFlag();
    case CKO_PRIVATE_KEY:
      return !wrap && static_cast<const PrivateKeyObject&>(key).isUnwrap();
    default:
      return false;
  }
}

}  // namespace

Token::Wrapping Token::startWrapping(bool wrap, const CK_MECHANISM& mechanism,
                                     const KeyObject& key) {
  Wrapping wrapping;
  {
    std::lock_guard<CallMutex> lock(callLock_);
    ensurePresent();
    wrapping.row = &operationMechanism(mechanism.mechanism, wrap ? CKF_WRAP : CKF_UNWRAP);
  }
  const Mechanism& row = *wrapping.row;
  if (!key.allowsMechanism(mechanism.mechanism)) P11_THROW(CKR_MECHANISM_INVALID);
  // An asymmetric row wraps with the public half and unwraps with the
  // private one.
  const bool asymmetric = row.keyKind == QRNKRYKey::kAlgorithmRSA;
  const CK_OBJECT_CLASS needed =
      asymmetric ? (wrap ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY) : CKO_SECRET_KEY;
  const CK_RV inconsistent =
      wrap ? CKR_WRAPPING_KEY_TYPE_INCONSISTENT : CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
  if (key.getClass() != needed) P11_THROW(inconsistent);
  const QRNKRYKey libraryKeyOfWrapping = key.getKryKey();
  if (libraryKeyOfWrapping.getAlgorithm() != row.keyKind) P11_THROW(inconsistent);
  if (!permitsWrapping(key, wrap)) P11_THROW(CKR_KEY_FUNCTION_NOT_PERMITTED);
  wrapping.algorithm = makeKeyedAlgorithm(row, mechanism, libraryKeyOfWrapping,
                                          wrap ? &Mechanism::wrap : &Mechanism::unwrap);
  return wrapping;
}

const Mechanism& Token::keyPairMechanism(const CK_MECHANISM& mechanism) {
  std::lock_guard<CallMutex> lock(callLock_);
  const Mechanism& m = operationMechanism(mechanism.mechanism, CKF_GENERATE_KEY_PAIR);
  if (m.generate == nullptr) P11_THROW(CKR_MECHANISM_INVALID);
  return m;
}

QRNKRYKeyPair Token::generateKeyPair(const Mechanism& row, const AttributeMap& publicTemplate,
                                     const AttributeMap& privateTemplate) const {
  return row.generate(factory_.get(), publicTemplate, privateTemplate, profile_);
}

}  // namespace PKCS11Driver
