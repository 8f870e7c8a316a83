#include "core/pkcs11driversession.h"

#include <algorithm>
#include <optional>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverhandlegenerator.h"
#include "core/pkcs11driverslot.h"
#include "objects/pkcs11driverdomainparameters.h"
#include "core/pkcs11driverworld.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "operations/pkcs11drivermechanisms.h"
#include "store/pkcs11driverstorage.h"

namespace PKCS11Driver {

namespace {
// The insertion-callback request of the 2.0 session flags.
constexpr CK_FLAGS kInsertionCallbackFlag = CKF_INSERTION_CALLBACK;
}  // namespace

Session::Session(Slot& slot, CK_FLAGS flags)
    : handle_(static_cast<CK_SESSION_HANDLE>(sessionHandleGenerator().next())), slot_(slot) {
  if ((flags & CKF_SERIAL_SESSION) == 0) P11_THROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if ((flags & kInsertionCallbackFlag) != 0) P11_THROW(CKR_INSERTION_CALLBACK_NOT_SUPPORTED);
  if ((flags & CKF_RW_SESSION) == 0 && slot.getProfile().officerRules &&
      slot.getToken().getLoginState() == LoginState::SecurityOfficer) {
    P11_THROW(CKR_SESSION_READ_WRITE_SO_EXISTS);
  }
  info_.slotID = slot.getId();
  info_.flags = flags;
  info_.ulDeviceError = 0;
  const CK_TOKEN_INFO tokenInfo = slot.getTokenInfo();
  if (tokenInfo.ulMaxSessionCount != 0 && tokenInfo.ulSessionCount >= tokenInfo.ulMaxSessionCount) {
    P11_THROW(CKR_SESSION_COUNT);
  }
  if (isReadWrite() && tokenInfo.ulMaxRwSessionCount != 0 &&
      tokenInfo.ulRwSessionCount >= tokenInfo.ulMaxRwSessionCount) {
    P11_THROW(CKR_SESSION_COUNT);
  }
  slot.registerSession(handle_, isReadWrite());
}

Session::~Session() {
  try {
    slot_.unregisterSession(handle_);
  } catch (...) {
    // A session that was never registered has nothing to undo.
  }
  // Its objects go with it where the profile says so (none are owned
  // otherwise); erasing from a map throws nothing.
  theWorld().forgetKeptKeys(sessionObjectStore().destroyOwnedBy(handle_));
}

CK_STATE Session::getState() {
  switch (slot_.getToken().getLoginState()) {
    case LoginState::None:
      return isReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    case LoginState::User:
      return isReadWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case LoginState::SecurityOfficer:
      return CKS_RW_SO_FUNCTIONS;
  }
  return CKS_RO_PUBLIC_SESSION;
}

CK_SESSION_INFO Session::getSessionInfo() {
  CK_SESSION_INFO info = info_;
  info.state = getState();
  return info;
}

void Session::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  if (userType == CKU_CONTEXT_SPECIFIC && slot_.getProfile().laterAttributes) {
    if (!signatureNeedsPin_ && !decryptionNeedsPin_ && !signRecoveryNeedsPin_) {
      P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    }
    slot_.getToken().proveUserPin(pin);
    signatureNeedsPin_ = decryptionNeedsPin_ = signRecoveryNeedsPin_ = false;
    return;
  }
  slot_.login(userType, pin);
}

void Session::logout() {
  slot_.getToken().logout();
  theWorld().renewPrivateSessionHandles();
}

void Session::initPIN(const QRNBuffer& pin) {
  if (slot_.getToken().getLoginState() != LoginState::SecurityOfficer) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  slot_.getToken().initPIN(pin);
}

void Session::setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  const CK_STATE state = getState();
  if (state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS) {
    P11_THROW(CKR_SESSION_READ_ONLY);
  }
  slot_.getToken().setPIN(oldPin, newPin);
}

void Session::checkOperationAccess() { slot_.getToken().requirePresentForOperation(); }

// ---- objects ----------------------------------------------------------------

namespace {

bool isPublicState(CK_STATE state) {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

bool templateSays(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* record = findAttribute(attributes, type);
  return record != nullptr && readBool(*record);
}

// CKA_TRUSTED of a public or secret key (false where the profile has no
// trusted wrapping: nothing sets it there); other objects are no wrapping
// keys.
bool isTrustedKey(const Object& object) {
  switch (object.getClass()) {
    case CKO_PUBLIC_KEY:
      return static_cast<const PublicKeyObject&>(object).getFlags().trusted;
    case CKO_SECRET_KEY:
      return static_cast<const SecretKeyObject&>(object).getFlags().trusted;
    default:
      return false;
  }
}

}  // namespace

void Session::checkTrustGiven(bool trustedBefore, const Object& object) {
  if (!trustedBefore && isTrustedKey(object) && getState() != CKS_RW_SO_FUNCTIONS) {
    P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
  }
}

ObjectStore& Session::storeFor(const Object& object) {
  if (object.isTokenObject()) return slot_.getToken();
  return sessionObjectStore();
}

void Session::addObject(Object& object, bool trustedBefore) {
  checkTrustGiven(trustedBefore, object);
  if (!object.isTokenObject() && slot_.getProfile().sessionObjectsEndWithSession) {
    object.setOwnerSession(handle_);
  }
  storeFor(object).addObject(object);
}

std::unique_ptr<Object> Session::getObject(CK_OBJECT_HANDLE handle) {
  Token& token = slot_.getToken();
  std::unique_ptr<Object> object = token.getObject(handle);
  if (object == nullptr) {
    object = sessionObjectStore().getObject(handle);
    if (object != nullptr && object->isPrivate() && !token.isLoggedIn()) object.reset();
  }
  if (object == nullptr) P11_THROW(CKR_OBJECT_HANDLE_INVALID);
  return object;
}

std::unique_ptr<KeyObject> Session::getKey(CK_OBJECT_HANDLE handle) {
  std::unique_ptr<Object> object = getObject(handle);
  const CK_OBJECT_CLASS objectClass = object->getClass();
  if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY &&
      objectClass != CKO_SECRET_KEY) {
    P11_THROW(CKR_KEY_HANDLE_INVALID);
  }
  return std::unique_ptr<KeyObject>(static_cast<KeyObject*>(object.release()));
}

CK_OBJECT_HANDLE Session::createObject(const AttributeMap& attributes) {
  const CK_ATTRIBUTE* token = findAttribute(attributes, CKA_TOKEN);
  if (token != nullptr && !isReadWrite() && readBool(*token)) P11_THROW(CKR_SESSION_READ_ONLY);
  const CK_STATE state = getState();
  if ((state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION) &&
      templateSays(attributes, CKA_PRIVATE)) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  const CK_ATTRIBUTE* classRecord = findAttribute(attributes, CKA_CLASS);
  if (classRecord == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  const CK_OBJECT_CLASS objectClass = readObjectClass(*classRecord);
  std::unique_ptr<Object> object;
  switch (objectClass) {
    case CKO_CERTIFICATE:
      if (templateSays(attributes, CKA_TRUSTED) && state != CKS_RW_SO_FUNCTIONS) {
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      }
      object = std::make_unique<CertObject>(attributes);
      break;
    case CKO_PUBLIC_KEY:
      object = std::make_unique<PublicKeyObject>(attributes, false);
      break;
    case CKO_PRIVATE_KEY:
      if (templateSays(attributes, CKA_NEVER_EXTRACTABLE)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      object = std::make_unique<PrivateKeyObject>(attributes, false);
      break;
    case CKO_SECRET_KEY:
      if (templateSays(attributes, CKA_NEVER_EXTRACTABLE)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      object = std::make_unique<SecretKeyObject>(attributes, false);
      break;
    case CKO_DATA:
      if (!slot_.getProfile().dataObjects) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
      object = std::make_unique<DataObject>(attributes);
      break;
    case CKO_DOMAIN_PARAMETERS:  // read only where the profile has them
      object = std::make_unique<DomainParametersObject>(attributes);
      break;
    default:  // data objects only where the profile makes them
      P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  }
  // Secret keys are private by default where the profile keeps every kind.
  if (objectClass == CKO_SECRET_KEY && object->isPrivate() && isPublicState(state)) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  addObject(*object);
  return object->getHandle();
}

std::unique_ptr<Object> Session::generateKeyObject(const CK_MECHANISM& mechanism,
                                                   const AttributeMap& attributes) {
  if (templateSays(attributes, CKA_TOKEN) && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  std::optional<CK_OBJECT_CLASS> objectClass;
  if (const CK_ATTRIBUTE* classRecord = findAttribute(attributes, CKA_CLASS)) {
    objectClass = readObjectClass(*classRecord);
    if (*objectClass != CKO_SECRET_KEY && *objectClass != CKO_DOMAIN_PARAMETERS) {
      P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
  }
  Token& token = slot_.getToken();
  const Mechanism& row = token.generationMechanism(mechanism);
  if (row.generateDomain != nullptr) {
    if (objectClass == CKO_SECRET_KEY) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    DomainValues values =
        DomainParametersObject::generatedValues(*row.generatedKeyType, attributes);
    token.generateDomain(row, mechanism, attributes, values);
    return std::make_unique<DomainParametersObject>(values);
  }
  if (objectClass == CKO_DOMAIN_PARAMETERS) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  auto [type, value] = token.generateSecretKey(row, mechanism, attributes);
  return std::make_unique<SecretKeyObject>(type, std::move(value), attributes);
}

CK_OBJECT_HANDLE Session::storeGenerated(Object& object) {
  // The login state is read here, where nothing changes it meanwhile.
  if (object.isPrivate() && isPublicState(getState())) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  addObject(object);
  return object.getHandle();
}

CK_OBJECT_HANDLE Session::deriveKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE baseKey,
                                    const AttributeMap& attributes) {
  if (templateSays(attributes, CKA_TOKEN) && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  if (const CK_ATTRIBUTE* classRecord = findAttribute(attributes, CKA_CLASS)) {
    if (readObjectClass(*classRecord) != CKO_SECRET_KEY) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  if (const CK_ATTRIBUTE* typeRecord = findAttribute(attributes, CKA_KEY_TYPE)) {
    type = readKeyType(*typeRecord);
  }
  const std::optional<size_t> length = SecretKeyObject::valueLengthFor(type, attributes);
  if (length == 0) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  Token::DerivedValue derived =
      slot_.getToken().deriveKeyValue(mechanism, baseKey, keyFinder(), length);
  SecretKeyObject key(type, std::move(derived.value), attributes,
                      {.local = false,
                       .alwaysSensitive = derived.baseAlwaysSensitive,
                       .neverExtractable = derived.baseNeverExtractable});
  if (key.isPrivate() && isPublicState(getState())) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  addObject(key);
  return key.getHandle();
}

namespace {

// A key of a wrapping call, by handle: a lookup that finds no key answers
// the code of the key's role.
std::unique_ptr<KeyObject> keyOfRole(
    const std::function<std::unique_ptr<KeyObject>(CK_OBJECT_HANDLE)>& find,
    CK_OBJECT_HANDLE handle, CK_RV unknown) {
  try {
    return find(handle);
  } catch (const PKCS11DriverException& e) {
    const CK_RV rv = e.getReturnValue();
    if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID) P11_THROW(unknown);
    throw;
  }
}

// Runs a wrapping algorithm over the whole input. Library failures answer
// as the direction says: a length the mechanism does not take is the key's
// size when wrapping and the blob's when unwrapping; a blob that does not
// decrypt is invalid.
QRNBuffer runWrapping(QRNKRYAlgorithm& algorithm, std::span<const uint8_t> input, bool wrap) {
  QRNBuffer out;
  // Unwrapping gives a key's bytes.
  if (!wrap) out.setSensitiveData();
  try {
    algorithm.init();
    algorithm.update(input, out);
    algorithm.final(out);
  } catch (const PKCS11DriverException&) {
    throw;
  } catch (const QRNException& e) {
    if (e.getError() == qrnerr::kDataLength) {
      P11_THROW(wrap ? CKR_KEY_SIZE_RANGE : CKR_WRAPPED_KEY_LEN_RANGE);
    }
    if (!wrap) P11_THROW(CKR_WRAPPED_KEY_INVALID);
    throw;
  }
  return out;
}

// What C_WrapKey encrypts of a key; trustedWrapping: whether the wrapping
// key may wrap keys with CKA_WRAP_WITH_TRUSTED.
QRNBuffer wrappableBytes(const KeyObject& key, const Mechanism& row, bool trustedWrapping) {
  switch (key.getClass()) {
    case CKO_SECRET_KEY: {
      const auto& secret = static_cast<const SecretKeyObject&>(key);
      if (!secret.getFlags().extractable) P11_THROW(CKR_KEY_UNEXTRACTABLE);
      if (secret.getFlags().wrapWithTrusted && !trustedWrapping) {
        P11_THROW(CKR_KEY_NOT_WRAPPABLE);
      }
      return secret.getValue();
    }
    case CKO_PRIVATE_KEY: {
      const auto& privateKey = static_cast<const PrivateKeyObject&>(key);
      if (!row.wrapsPrivateKeys) P11_THROW(CKR_KEY_NOT_WRAPPABLE);
      if (!privateKey.isExtractable()) P11_THROW(CKR_KEY_UNEXTRACTABLE);
      if (privateKey.getFlags().wrapWithTrusted && !trustedWrapping) {
        P11_THROW(CKR_KEY_NOT_WRAPPABLE);
      }
      return privateKey.getPrivateKeyInfo();
    }
    default:
      P11_THROW(CKR_KEY_NOT_WRAPPABLE);
  }
}

// A key whose value must not leave the token in the clear: a sensitive
// secret key, or a private key (always sensitive).
bool isSensitiveKey(const KeyObject& key) {
  switch (key.getClass()) {
    case CKO_SECRET_KEY:
      return static_cast<const SecretKeyObject&>(key).getFlags().sensitive;
    case CKO_PRIVATE_KEY:
      return static_cast<const PrivateKeyObject&>(key).getFlags().sensitive;
    default:
      return false;
  }
}

// An attribute's bytes as the object answers them (empty where it has none).
QRNBuffer attributeBytes(const Object& object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE record{type, nullptr, 0};
  object.getAttribute(record);
  std::vector<uint8_t> bytes(record.ulValueLen);
  record.pValue = bytes.data();
  object.getAttribute(record);
  return QRNBuffer(bytes.data(), record.ulValueLen);
}

}  // namespace

std::vector<CK_OBJECT_HANDLE> Session::visibleMatches(const AttributeMap& attributes) {
  Token& token = slot_.getToken();
  std::vector<CK_OBJECT_HANDLE> matches = token.findObjects(attributes);
  // Session objects follow the token's rule for private objects.
  const std::vector<CK_OBJECT_HANDLE> sessionMatches =
      findVisible(attributes, token.isLoggedIn(),
                  [](const AttributeMap& t) { return sessionObjectStore().findObjects(t); });
  matches.insert(matches.end(), sessionMatches.begin(), sessionMatches.end());
  return matches;
}

void Session::checkSeparation(const KeyObject& wrapping, const KeyObject& wrapped, bool trusted) {
  if (!slot_.getProfile().keySeparation || !isSensitiveKey(wrapped)) return;
  if (wrapping.getClass() == CKO_SECRET_KEY) {
    const auto& secret = static_cast<const SecretKeyObject&>(wrapping);
    // A wrapping key that may also decrypt would give the wrapped bytes
    // back to C_Decrypt.
    if (secret.allowsUse(CKF_DECRYPT)) P11_THROW(CKR_KEY_NOT_WRAPPABLE);
    // A wrapping key whose value may be known outside the token lets whoever
    // knows it decrypt the blob: one made of a caller's value, unwrapped
    // from a blob the caller may have encrypted under a key that can also
    // encrypt, derived (a peer or an encryption may give the same value) or
    // once readable. Only a key generated here, always sensitive and never
    // extractable is known to nobody (one that can be wrapped out can come
    // back in by C_UnwrapKey with CKA_DECRYPT); the officer's trust vouches
    // for the others.
    const SecretKeyFlags& flags = secret.getFlags();
    if (!(secret.isLocal() && flags.alwaysSensitive && flags.neverExtractable) && !trusted) {
      P11_THROW(CKR_KEY_NOT_WRAPPABLE);
    }
    // Even a trusted one must be sensitive now: a readable value opens the
    // blob outside, and only a sensitive key's roles stay as they are.
    if (!flags.sensitive) P11_THROW(CKR_KEY_NOT_WRAPPABLE);
    return;
  }
  // A public wrapping key: the blob opens with its private half, the key of
  // the same modulus. Before a login the token's private keys are out of
  // sight, so no private half can be ruled out.
  if (!slot_.getToken().isLoggedIn()) P11_THROW(CKR_KEY_NOT_WRAPPABLE);
  const QRNBuffer modulus = attributeBytes(wrapping, CKA_MODULUS);
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE classRecord{CKA_CLASS, &privateClass, sizeof privateClass};
  const AttributeMap privateKeys{{CKA_CLASS, &classRecord}};
  bool halfInSight = false;
  for (const CK_OBJECT_HANDLE handle : visibleMatches(privateKeys)) {
    const std::unique_ptr<Object> object = getObject(handle);
    const auto& half = static_cast<const PrivateKeyObject&>(*object);
    if (half.getKeyType() != wrapping.getKeyType() ||
        attributeBytes(half, CKA_MODULUS).compare(modulus) != 0) {
      continue;
    }
    // The private half decrypts what its public half wrapped, and one that
    // may leave the token may be used outside it.
    if (half.allowsUse(CKF_DECRYPT) || !half.getFlags().neverExtractable) {
      P11_THROW(CKR_KEY_NOT_WRAPPABLE);
    }
    halfInSight = true;
  }
  // A private half kept elsewhere may be anybody's: only trust vouches for it.
  if (!halfInSight && !trusted) P11_THROW(CKR_KEY_NOT_WRAPPABLE);
}

QRNBuffer Session::wrapKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE wrappingKey,
                           CK_OBJECT_HANDLE key) {
  const auto find = keyFinder();
  const std::unique_ptr<KeyObject> wrapping =
      keyOfRole(find, wrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID);
  const std::unique_ptr<KeyObject> wrapped = keyOfRole(find, key, CKR_KEY_HANDLE_INVALID);
  Token::Wrapping operation = slot_.getToken().startWrapping(true, mechanism, *wrapping);
  // Before a login the token objects come from the file's public section,
  // which nothing authenticates: trust counts only while someone is logged
  // in (the login took in the authenticated content).
  const bool trusted = isTrustedKey(*wrapping) && slot_.getToken().isLoggedIn();
  const QRNBuffer plain = wrappableBytes(*wrapped, *operation.row, trusted);
  checkSeparation(*wrapping, *wrapped, trusted);
  return runWrapping(*operation.algorithm, {plain.getValue(), plain.getLength()}, true);
}

CK_OBJECT_HANDLE Session::unwrapKey(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE unwrappingKey,
                                    std::span<const uint8_t> wrapped,
                                    const AttributeMap& attributes) {
  if (templateSays(attributes, CKA_TOKEN) && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  const CK_ATTRIBUTE* classRecord = findAttribute(attributes, CKA_CLASS);
  if (classRecord == nullptr || findAttribute(attributes, CKA_KEY_TYPE) == nullptr) {
    P11_THROW(CKR_TEMPLATE_INCOMPLETE);
  }
  const CK_OBJECT_CLASS objectClass = readObjectClass(*classRecord);
  const std::unique_ptr<KeyObject> unwrapping =
      keyOfRole(keyFinder(), unwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID);
  Token::Wrapping operation = slot_.getToken().startWrapping(false, mechanism, *unwrapping);
  if (objectClass != CKO_SECRET_KEY &&
      (objectClass != CKO_PRIVATE_KEY || !operation.row->wrapsPrivateKeys)) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  QRNBuffer plain = runWrapping(*operation.algorithm, wrapped, false);
  std::unique_ptr<KeyObject> key;
  if (objectClass == CKO_SECRET_KEY) {
    key =
        std::make_unique<SecretKeyObject>(SecretKeyObject::unwrapped(std::move(plain), attributes));
  } else {
    key = std::make_unique<PrivateKeyObject>(PrivateKeyObject::unwrapped(plain, attributes));
  }
  // An unwrapping key that cannot decrypt is one whose blobs may hold
  // sensitive keys (only such keys, or their public halves, wrap them): what
  // comes out of it stays sensitive, or unwrapping would read what wrapping
  // protected.
  if (slot_.getProfile().keySeparation && !unwrapping->allowsUse(CKF_DECRYPT) &&
      !isSensitiveKey(*key)) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  if (key->isPrivate() && isPublicState(getState())) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  addObject(*key);
  return key->getHandle();
}

CK_OBJECT_HANDLE Session::copyObject(CK_OBJECT_HANDLE handle, const AttributeMap& attributes) {
  if (!slot_.getProfile().copyObject) P11_THROW(CKR_FUNCTION_NOT_SUPPORTED);
  const std::unique_ptr<Object> source = getObject(handle);
  std::unique_ptr<Object> copy = source->clone();
  // A new object: its own handle, no key-database item and no owner yet.
  copy->renewHandle();
  copy->setItemId({});
  copy->setOwnerSession(0);
  copy->copyAttributes(attributes);
  if (copy->isTokenObject() && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  const CK_STATE state = getState();
  if ((state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION) && copy->isPrivate()) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  // The source's trust is the copy's; only new trust needs the officer.
  addObject(*copy, isTrustedKey(*source));
  return copy->getHandle();
}

CK_ULONG Session::getObjectSize(CK_OBJECT_HANDLE handle) { return getObject(handle)->getSize(); }

void Session::destroyObject(CK_OBJECT_HANDLE handle) {
  const std::unique_ptr<Object> object = getObject(handle);
  if (object->isTokenObject() && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  storeFor(*object).destroyObject(handle);
  if (!object->isTokenObject()) theWorld().forgetKeptKeys({handle});
}

void Session::getAttributeValue(CK_OBJECT_HANDLE handle, const AttributeMap& attributes) {
  getObject(handle)->getAttributes(attributes);
}

void Session::setAttributeValue(CK_OBJECT_HANDLE handle, const AttributeMap& attributes) {
  const std::unique_ptr<Object> object = getObject(handle);
  if (object->isTokenObject() && !isReadWrite()) P11_THROW(CKR_SESSION_READ_ONLY);
  const bool trustedBefore = isTrustedKey(*object);
  object->setAttributes(attributes);
  checkTrustGiven(trustedBefore, *object);
  storeFor(*object).updateObject(*object);
  if (!object->isTokenObject()) theWorld().forgetKeptKeys({handle});
}

void Session::findObjectsInit(const AttributeMap& attributes) {
  if (!findResults_.empty()) P11_THROW(CKR_OPERATION_ACTIVE);
  try {
    const std::vector<CK_OBJECT_HANDLE> matches = visibleMatches(attributes);
    findResults_.assign(matches.begin(), matches.end());
  } catch (...) {
    findResults_.clear();
    throw;
  }
}

CK_ULONG Session::findObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum) {
  if (handles == nullptr) QRN_THROW(QRNException, qrnerr::kFailed, "no output array");
  const CK_ULONG count = static_cast<CK_ULONG>(std::min<size_t>(maximum, findResults_.size()));
  std::copy_n(findResults_.begin(), count, handles);
  findResults_.erase(findResults_.begin(), findResults_.begin() + static_cast<long>(count));
  return count;
}

void Session::findObjectsFinal() { findResults_.clear(); }

// ---- cryptographic operations --------------------------------------------

std::function<std::unique_ptr<KeyObject>(CK_OBJECT_HANDLE)> Session::keyFinder(bool* needsPin) {
  return [this, needsPin](CK_OBJECT_HANDLE handle) {
    std::unique_ptr<KeyObject> key = getKey(handle);
    if (needsPin != nullptr) {
      *needsPin = key->getClass() == CKO_PRIVATE_KEY &&
                  static_cast<const PrivateKeyObject&>(*key).isAlwaysAuthenticate();
    }
    return key;
  };
}

void Session::encryptInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (encryption_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  encryption_.setAlgorithm(
      slot_.getToken().startOperation(Token::Operation::kEncrypt, mechanism, key, keyFinder()));
  encryption_.setMechanism(mechanism.mechanism);
}

void Session::decryptInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (decryption_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  bool needsPin = false;
  decryption_.setAlgorithm(slot_.getToken().startOperation(Token::Operation::kDecrypt, mechanism,
                                                           key, keyFinder(&needsPin)));
  decryption_.setMechanism(mechanism.mechanism);
  decryptionNeedsPin_ = needsPin;
}

void Session::signInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (signature_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  bool needsPin = false;
  signature_.setAlgorithm(slot_.getToken().startOperation(Token::Operation::kSign, mechanism, key,
                                                          keyFinder(&needsPin)));
  signature_.setMechanism(mechanism.mechanism);
  signatureNeedsPin_ = needsPin;
}

void Session::verifyInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (verification_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  verification_.start(slot_.getToken().startVerification(mechanism, key, keyFinder()));
  verification_.setMechanism(mechanism.mechanism);
}

void Session::signRecoverInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (signRecovery_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  bool needsPin = false;
  signRecovery_.setAlgorithm(slot_.getToken().startOperation(Token::Operation::kSignRecover,
                                                             mechanism, key, keyFinder(&needsPin)));
  signRecovery_.setMechanism(mechanism.mechanism);
  signRecoveryNeedsPin_ = needsPin;
}

void Session::verifyRecoverInit(const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key) {
  if (verifyRecovery_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  verifyRecovery_.setAlgorithm(slot_.getToken().startOperation(Token::Operation::kVerifyRecover,
                                                               mechanism, key, keyFinder()));
  verifyRecovery_.setMechanism(mechanism.mechanism);
}

void Session::digestInit(const CK_MECHANISM& mechanism) {
  if (digest_.isBusy()) P11_THROW(CKR_OPERATION_ACTIVE);
  digest_.setAlgorithm(slot_.getToken().startDigest(mechanism));
  digest_.setMechanism(mechanism.mechanism);
}

EncryptionAlgorithm& Session::encryption() {
  checkOperationAccess();
  return encryption_;
}

DecryptionAlgorithm& Session::decryption() {
  checkOperationAccess();
  if (decryptionNeedsPin_ && decryption_.isActive()) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  return decryption_;
}

SignatureAlgorithm& Session::signature() {
  checkOperationAccess();
  if (signatureNeedsPin_ && signature_.isActive()) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  return signature_;
}

VerificationAlgorithm& Session::verification() {
  checkOperationAccess();
  return verification_;
}

SignatureAlgorithm& Session::signRecovery() {
  checkOperationAccess();
  if (signRecoveryNeedsPin_ && signRecovery_.isActive()) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  return signRecovery_;
}

RecoveryAlgorithm& Session::verifyRecovery() {
  checkOperationAccess();
  return verifyRecovery_;
}

void Session::endOperation(OperationKind kind) {
  switch (kind) {
    case OperationKind::kEncrypt:
      return encryption_.end();
    case OperationKind::kDecrypt:
      return decryption_.end();
    case OperationKind::kSign:
      return signature_.end();
    case OperationKind::kVerify:
      return verification_.end();
    case OperationKind::kDigest:
      return digest_.end();
    case OperationKind::kSignRecover:
      return signRecovery_.end();
    case OperationKind::kVerifyRecover:
      return verifyRecovery_.end();
  }
}

void Session::digestKey(CK_OBJECT_HANDLE handle) {
  DigestAlgorithm& operation = digest();
  operation.admit(KryAlgorithm::Step::kUpdate);
  const std::unique_ptr<KeyObject> key = getKey(handle);
  if (key->getClass() != CKO_SECRET_KEY) P11_THROW(CKR_KEY_INDIGESTIBLE);
  const QRNBuffer& value = static_cast<const SecretKeyObject&>(*key).getValue();
  operation.update({value.getValue(), value.getLength()});
}

DigestAlgorithm& Session::digest() {
  checkOperationAccess();
  return digest_;
}

// ---- key pairs --------------------------------------------------------------

QRNKRYKeyPair Session::generateKeyPairValues(const CK_MECHANISM& mechanism,
                                             const AttributeMap& publicTemplate,
                                             const AttributeMap& privateTemplate) {
  if (!isReadWrite() &&
      (!slot_.getProfile().readOnlySessionKeyPairs || templateSays(publicTemplate, CKA_TOKEN) ||
       templateSays(privateTemplate, CKA_TOKEN))) {
    P11_THROW(CKR_SESSION_READ_ONLY);
  }
  auto keyTypeOf = [](const AttributeMap& t) -> std::optional<CK_KEY_TYPE> {
    const CK_ATTRIBUTE* record = findAttribute(t, CKA_KEY_TYPE);
    if (record == nullptr) return std::nullopt;
    return readKeyType(*record);
  };
  const auto publicType = keyTypeOf(publicTemplate);
  const auto privateType = keyTypeOf(privateTemplate);
  if (publicType && privateType && *publicType != *privateType) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  const Mechanism* generation = findMechanism(mechanism.mechanism, slot_.getProfile());
  if (generation == nullptr || !generation->generatedKeyType) P11_THROW(CKR_MECHANISM_INVALID);
  const CK_KEY_TYPE required = *generation->generatedKeyType;
  if ((publicType && *publicType != required) || (privateType && *privateType != required)) {
    P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  }
  auto classIs = [](const AttributeMap& t, CK_OBJECT_CLASS expected) {
    const CK_ATTRIBUTE* record = findAttribute(t, CKA_CLASS);
    return record == nullptr || readObjectClass(*record) == expected;
  };
  if (!classIs(publicTemplate, CKO_PUBLIC_KEY)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
  if (!classIs(privateTemplate, CKO_PRIVATE_KEY)) P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);

  Token& token = slot_.getToken();
  return token.generateKeyPair(token.keyPairMechanism(mechanism), publicTemplate, privateTemplate);
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> Session::storeKeyPair(
    const QRNKRYKeyPair& pair, const AttributeMap& publicTemplate,
    const AttributeMap& privateTemplate) {
  PublicKeyObject publicKey(pair.subjectPublicKeyInfo, publicTemplate, true);
  PrivateKeyObject privateKey(pair.privateKeyInfo, privateTemplate, true);

  addObject(publicKey);
  try {
    addObject(privateKey);
  } catch (...) {
    try {
      storeFor(publicKey).destroyObject(publicKey.getHandle());
    } catch (...) {
      // The original failure is the one to report.
    }
    throw;
  }
  return {publicKey.getHandle(), privateKey.getHandle()};
}

}  // namespace PKCS11Driver
