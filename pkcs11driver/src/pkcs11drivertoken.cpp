#include "pkcs11drivertoken.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "pkcs11driverconfig.h"
#include "pkcs11driverexception.h"
#include "pkcs11drivermechanisms.h"
#include "qrnexception.h"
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

bool Token::isPresent() {
  if (!storageAvailable() && factory_ == nullptr) return false;
  const QRNString path = removalListPath();
  if (qrn_access(path, 4) != 0) return true;
  std::ifstream in(path);
  char line[64];
  // getline fails on a line that does not fit the buffer, which ends the
  // reading as well as the end of the file does.
  while (in.getline(line, sizeof line)) {
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length == kLabelWidth &&
        std::strncmp(line, reinterpret_cast<const char*>(tokenInfo_.label), kLabelWidth) == 0) {
      return false;
    }
  }
  return true;
}

void Token::ensurePresent() {
  if (!isPresent()) {
    if (storageAvailable()) storage_->close();
    loginState_ = LoginState::None;
    P11_THROW(CKR_TOKEN_NOT_PRESENT);
  }
  if (storageAvailable()) copyLabel(storage_->getLabel());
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
