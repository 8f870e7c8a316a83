#include "pkcs11drivertoken.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "pkcs11driverconfig.h"
#include "pkcs11driverexception.h"
#include "pkcs11driverkeyobjects.h"
#include "pkcs11driverkryalgorithms.h"
#include "pkcs11drivermechanisms.h"
#include "pkcs11driverobjects.h"
#include "pkcs11driverstorage.h"
#include "pkcs11driverworld.h"
#include "qrnexception.h"
#include "qrnkrykey.h"
#include "qrnfile.h"

namespace {

// A file of this name in the current directory is removed whenever a token
// is built; nothing in the module reads or writes it.
constexpr const char* kStalePasswordFile = "qrncmspkcs11.password";

constexpr size_t kLabelWidth = 32;

}  // namespace

QRNString removalListPath() { return qrn_basename(defaultTokenFilePath()) + ".remove"; }

Token::Token(const QRNString& tokenFile, const QRNKRYAlgorithmFactory* factory,
             const CK_TOKEN_INFO& tokenInfo, bool writeThrough)
    : tokenInfo_(tokenInfo) {
  seed_.setSensitiveData();
  if (factory != nullptr) {
    factory_ = factory->clone();
  } else {
    tokenInfo_.flags &= ~CKF_RNG;
  }
  if (!tokenFile.empty()) {
    std::remove(kStalePasswordFile);
    storage_ = std::make_unique<PKCS11Driver::TokenStorage>(tokenFile, isWriteProtected(),
                                                            writeThrough);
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

// The labels of the removal list file (its 32-character lines), read once
// per call into the module. A list that cannot be read, is not a regular
// file or is larger than kMaxConfigFileSize removes nothing, as a missing
// one does.
const std::vector<QRNString>& removedLabels() {
  static uint64_t readInCall = 0;
  static std::vector<QRNString> labels;
  const uint64_t call = currentCall();
  if (call != 0 && call == readInCall) return labels;
  readInCall = call;
  labels.clear();
  const QRNString path = removalListPath();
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

}  // namespace

bool Token::isPresent() {
  if (!storageAvailable() && factory_ == nullptr) return false;
  const std::string_view label(reinterpret_cast<const char*>(tokenInfo_.label), kLabelWidth);
  for (const QRNString& removed : removedLabels()) {
    if (removed == label) return false;
  }
  return true;
}

void Token::ensurePresent() {
  if (!isPresent()) {
    if (storageAvailable()) storage_->close();
    loginState_ = LoginState::None;
    P11_THROW(CKR_TOKEN_NOT_PRESENT);
  }
  // Other processes' changes to the token file are taken in here; a file
  // that can no longer be used with the held PIN ends the login.
  if (storage_ != nullptr && !storage_->refresh()) {
    loginState_ = LoginState::None;
    storageDropped_ = true;
  }
  if (storageAvailable()) copyLabel(storage_->getLabel());
}

void Token::requireStorage() const {
  if (!storageAvailable()) P11_THROW(storageDropped_ ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_MEMORY);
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
  } catch (const QRNException&) {
    P11_THROW(CKR_PIN_INCORRECT);
  }
  storageDropped_ = false;
}

LoginState Token::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  ensurePresent();
  if (loginState_ != LoginState::None) P11_THROW(CKR_USER_ALREADY_LOGGED_IN);
  storageLogin(userType, pin);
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

void Token::logout() {
  ensurePresent();
  if (loginState_ == LoginState::None) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  if (storageAvailable()) storage_->logout();
  loginState_ = LoginState::None;
}

void Token::initToken(const QRNBuffer& soPin, const QRNString& label) {
  ensurePresent();
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  storageLogin(CKU_SO, soPin);
  QRNString newLabel = label.substr(0, std::min(label.size(), kLabelWidth));
  newLabel.resize(kLabelWidth, ' ');
  if (storageAvailable()) storage_->initToken(newLabel);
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
  ensurePresent();
  storageLogin(loginState_ == LoginState::SecurityOfficer ? CKU_SO : CKU_USER, oldPin);
  if (oldPin.compare(newPin) == 0) P11_THROW(CKR_PIN_INCORRECT);
  if (storageAvailable()) storage_->setPIN(oldPin, newPin);
}

void Token::seedRandom(const QRNBuffer& seed) {
  ensurePresent();
  seed_ = seed;
}

QRNBuffer Token::generateRandom(size_t length) {
  ensurePresent();
  if (loginState_ == LoginState::None) P11_THROW(CKR_USER_NOT_LOGGED_IN);
  if ((tokenInfo_.flags & CKF_RNG) == 0) P11_THROW(CKR_RANDOM_NO_RNG);
  return QRNKRYUtility::generateRandomData(length, seed_.isEmpty() ? nullptr : &seed_,
                                           factory_.get());
}

CK_ULONG Token::getMechanismList(CK_MECHANISM_TYPE* buffer) {
  ensurePresent();
  if (factory_ == nullptr) return 0;
  const auto list = announcedMechanisms();
  if (buffer != nullptr) std::copy(list.begin(), list.end(), buffer);
  return list.size();
}

CK_MECHANISM_INFO Token::getMechanismInfo(CK_MECHANISM_TYPE type) {
  ensurePresent();
  if (factory_ == nullptr) P11_THROW(CKR_MECHANISM_INVALID);
  const auto info = mechanismInfo(type);
  if (!info) P11_THROW(CKR_MECHANISM_INVALID);
  return *info;
}

std::unique_ptr<Object> Token::getObject(CK_OBJECT_HANDLE handle) {
  ensurePresent();
  requireStorage();
  std::unique_ptr<Object> object = storage_->getObject(handle);
  ensurePresent();
  if (object != nullptr && object->isPrivate() && !isLoggedIn()) return nullptr;
  return object;
}

std::vector<CK_OBJECT_HANDLE> Token::findObjects(const AttributeMap& attributes) {
  ensurePresent();
  if (!storageAvailable()) return {};
  ensurePresent();
  return findVisible(attributes, isLoggedIn(),
                     [&](const AttributeMap& t) { return storage_->findObjects(t); });
}

PKCS11Driver::TokenStorage& Token::writableStorage(const Object* object) {
  ensurePresent();
  if (isWriteProtected()) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
  if (object != nullptr && !object->isTokenObject()) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
  requireStorage();
  return *storage_;
}

void Token::addObject(const Object& object) { writableStorage(&object).addObject(object); }

void Token::updateObject(const Object& object) { writableStorage(&object).updateObject(object); }

void Token::destroyObject(CK_OBJECT_HANDLE handle) {
  writableStorage(nullptr).destroyObject(handle);
}

// ---- algorithm factories -------------------------------------------------

namespace {

// Kinds of library keys (QRNKRYKey::getAlgorithm).
constexpr int kKeyRSA = 1;
constexpr int kKeyDSA = 2;
constexpr int kKeyDES = 4;
constexpr int kKeyTripleDES = 6;
constexpr int kKeyRC4 = 8;
constexpr int kKeyAES = 9;
constexpr int kKeyEC = 10;

// The mechanism parameter as bytes (an IV or an HMAC key).
QRNBuffer parameterBytes(const CK_MECHANISM& mechanism) {
  if (mechanism.ulParameterLen == 0) return {};
  if (mechanism.pParameter == nullptr) P11_THROW(CKR_MECHANISM_PARAM_INVALID);
  QRNBuffer bytes(mechanism.pParameter, mechanism.ulParameterLen);
  bytes.setSensitiveData();
  return bytes;
}

void requireKind(const QRNKRYKey& key, int kind) {
  if (key.getAlgorithm() != kind) P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
}

struct BlockCipher {
  QRNBlockCipherKind kind;
  int keyKind;
  bool pad;
};

std::optional<BlockCipher> blockCipherOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_DES_CBC: return BlockCipher{QRNBlockCipherKind::DES, kKeyDES, false};
    case CKM_DES_CBC_PAD: return BlockCipher{QRNBlockCipherKind::DES, kKeyDES, true};
    case CKM_DES3_CBC: return BlockCipher{QRNBlockCipherKind::TripleDES, kKeyTripleDES, false};
    case CKM_DES3_CBC_PAD: return BlockCipher{QRNBlockCipherKind::TripleDES, kKeyTripleDES, true};
    case CKM_AES_CBC: return BlockCipher{QRNBlockCipherKind::AES, kKeyAES, false};
    case CKM_AES_CBC_PAD: return BlockCipher{QRNBlockCipherKind::AES, kKeyAES, true};
    default: return std::nullopt;
  }
}

// Symmetric ciphers, the same in both directions but for the direction.
std::unique_ptr<QRNKRYAlgorithm> makeCipher(const QRNKRYAlgorithmFactory& factory,
                                            const CK_MECHANISM& mechanism, const QRNKRYKey& key,
                                            bool encrypt) {
  if (const auto cipher = blockCipherOf(mechanism.mechanism)) {
    requireKind(key, cipher->keyKind);
    return factory.makeBlockCipher(cipher->kind, encrypt, key, parameterBytes(mechanism),
                                   cipher->pad);
  }
  if (mechanism.mechanism == CKM_RC4) {
    requireKind(key, kKeyRC4);
    return factory.makeRC4(key);
  }
  return nullptr;
}

std::optional<QRNDigestKind> digestOf(CK_MECHANISM_TYPE type, bool& hmac) {
  hmac = true;
  switch (type) {
    case CKM_MD2_HMAC: return QRNDigestKind::MD2;
    case CKM_MD5_HMAC: return QRNDigestKind::MD5;
    case CKM_SHA_1_HMAC: return QRNDigestKind::SHA1;
    case CKM_SHA224_HMAC: return QRNDigestKind::SHA224;
    case CKM_SHA256_HMAC: return QRNDigestKind::SHA256;
    case CKM_SHA384_HMAC: return QRNDigestKind::SHA384;
    case CKM_SHA512_HMAC: return QRNDigestKind::SHA512;
    default: break;
  }
  hmac = false;
  switch (type) {
    case CKM_MD2: return QRNDigestKind::MD2;
    case CKM_MD5: return QRNDigestKind::MD5;
    case CKM_SHA_1: return QRNDigestKind::SHA1;
    case CKM_SHA224: return QRNDigestKind::SHA224;
    case CKM_SHA256: return QRNDigestKind::SHA256;
    case CKM_SHA384: return QRNDigestKind::SHA384;
    case CKM_SHA512: return QRNDigestKind::SHA512;
    default: return std::nullopt;
  }
}

std::unique_ptr<QRNKRYAlgorithm> madeOrDeviceError(std::unique_ptr<QRNKRYAlgorithm> algorithm) {
  if (algorithm == nullptr) P11_THROW(CKR_DEVICE_ERROR);
  return algorithm;
}

}  // namespace

void Token::requireMechanismFlag(CK_MECHANISM_TYPE type, CK_FLAGS flag) {
  if ((getMechanismInfo(type).flags & flag) == 0) P11_THROW(CKR_MECHANISM_INVALID);
}

std::unique_ptr<QRNKRYAlgorithm> Token::makeEncryptionAlgorithm(const CK_MECHANISM& mechanism,
                                                                const KeyObject& keyObject) {
  requireMechanismFlag(mechanism.mechanism, CKF_ENCRYPT);
  const QRNKRYKey key = keyObject.getKryKey();
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS:
      requireKind(key, kKeyRSA);
      return madeOrDeviceError(factory_->makeRSAEncryption(key));
    case CKM_RSA_X_509:
      requireKind(key, kKeyRSA);
      return madeOrDeviceError(factory_->makeRSARawEncryption(key));
    default:
      return madeOrDeviceError(makeCipher(*factory_, mechanism, key, true));
  }
}

std::unique_ptr<QRNKRYAlgorithm> Token::makeDecryptionAlgorithm(const CK_MECHANISM& mechanism,
                                                                const KeyObject& keyObject) {
  requireMechanismFlag(mechanism.mechanism, CKF_DECRYPT);
  const QRNKRYKey key = keyObject.getKryKey();
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS:
      requireKind(key, kKeyRSA);
      return madeOrDeviceError(factory_->makeRSADecryption(key));
    default:
      return madeOrDeviceError(makeCipher(*factory_, mechanism, key, false));
  }
}

std::unique_ptr<QRNKRYAlgorithm> Token::makeSignatureAlgorithm(const CK_MECHANISM& mechanism,
                                                               const KeyObject& keyObject) {
  requireMechanismFlag(mechanism.mechanism, CKF_SIGN);
  const QRNKRYKey key = keyObject.getKryKey();
  auto sign = [&](QRNSignatureKind kind, int keyKind) {
    requireKind(key, keyKind);
    return madeOrDeviceError(factory_->makeSignature(kind, key));
  };
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS:
      requireKind(key, kKeyRSA);
      return std::make_unique<wrapQRNKRYSignatureAlgorithm>(
          madeOrDeviceError(factory_->makeRSAEncryption(key)));
    case CKM_MD2_RSA_PKCS: return sign(QRNSignatureKind::MD2WithRSA, kKeyRSA);
    case CKM_MD5_RSA_PKCS: return sign(QRNSignatureKind::MD5WithRSA, kKeyRSA);
    case CKM_SHA1_RSA_PKCS: return sign(QRNSignatureKind::SHA1WithRSA, kKeyRSA);
    case CKM_DSA_SHA1: return sign(QRNSignatureKind::DSAWithSHA1, kKeyDSA);
    case CKM_ECDSA_SHA1: return sign(QRNSignatureKind::ECDSAWithSHA1, kKeyEC);
    case CKM_ECDSA_SHA224: return sign(QRNSignatureKind::ECDSAWithSHA224, kKeyEC);
    case CKM_ECDSA_SHA256: return sign(QRNSignatureKind::ECDSAWithSHA256, kKeyEC);
    case CKM_ECDSA_SHA384: return sign(QRNSignatureKind::ECDSAWithSHA384, kKeyEC);
    case CKM_ECDSA_SHA512: return sign(QRNSignatureKind::ECDSAWithSHA512, kKeyEC);
    default: P11_THROW(CKR_DEVICE_ERROR);  // flagged, but nothing signs with it
  }
}

std::unique_ptr<QRNKRYAlgorithm> Token::makeDigestAlgorithm(const CK_MECHANISM& mechanism) {
  requireMechanismFlag(mechanism.mechanism, CKF_DIGEST);
  bool hmac = false;
  const auto kind = digestOf(mechanism.mechanism, hmac);
  if (!kind) P11_THROW(CKR_DEVICE_ERROR);
  return madeOrDeviceError(hmac ? factory_->makeHMAC(*kind, parameterBytes(mechanism))
                                : factory_->makeDigest(*kind));
}

QRNKRYKeyPair Token::generateKeyPair(const CK_MECHANISM& mechanism,
                                     const AttributeMap& publicTemplate) {
  requireMechanismFlag(mechanism.mechanism, CKF_GENERATE_KEY_PAIR);
  auto find = [&](CK_ATTRIBUTE_TYPE type) -> const CK_ATTRIBUTE* {
    const auto it = publicTemplate.find(type);
    return it == publicTemplate.end() ? nullptr : it->second;
  };
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: {
      const CK_ATTRIBUTE* bits = find(CKA_MODULUS_BITS);
      if (bits == nullptr) P11_THROW(CKR_TEMPLATE_INCOMPLETE);
      return QRNKRYUtility::generateKeyPair_RSA(readULong(*bits), factory_.get());
    }
    case CKM_DSA_KEY_PAIR_GEN: {
      const CK_ATTRIBUTE* bits = find(CKA_PRIME_BITS);
      if (bits == nullptr || bits->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      return QRNKRYUtility::generateKeyPair_DSA(readULong(*bits), factory_.get());
    }
    case CKM_EC_KEY_PAIR_GEN: {
      const CK_ATTRIBUTE* params = find(CKA_EC_PARAMS);
      if (params == nullptr || params->pValue == nullptr) P11_THROW(CKR_TEMPLATE_INCONSISTENT);
      return QRNKRYUtility::generateKeyPair_ECDSA(toBuffer(*params), factory_.get());
    }
    default:
      P11_THROW(CKR_MECHANISM_INVALID);
  }
}
