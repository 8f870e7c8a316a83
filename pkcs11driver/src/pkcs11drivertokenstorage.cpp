#include "pkcs11drivertokenstorage.h"

#include <sys/stat.h>

#include "pkcs11driverexception.h"
#include "pkcs11driverworld.h"
#include "qrnerrors.h"
#include "qrnexception.h"
#include "qrnfile.h"
#include "qrntrace.h"

namespace PKCS11Driver {

namespace {

constexpr const char* kInternalError = "PKCS11Driver::TokenStorage internal error.";

[[noreturn]] void throwInternal() {
  QRN_THROW(QRNException, qrnerr::kFailed, kInternalError);
}

QRNTrace* trace() { return &QRNTrace::defaultTrace(); }

QRNString padLabel(const QRNString& text) {
  if (text.empty()) return {};
  QRNString label = text.substr(0, 32);
  label.resize(32, ' ');
  return label;
}

}  // namespace

TokenStorage::TokenStorage(QRNString tokenFile, bool readOnly, bool writeThrough)
    : tokenFile_(std::move(tokenFile)), readOnly_(readOnly), writeThrough_(writeThrough) {
  // A name that can never become a key database is refused now, so that the
  // slot is not offered at all.
  struct stat st {};
  if (::stat(tokenFile_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    QRN_THROW(QRNException, qrnerr::kFailed, "token file is a directory: " + tokenFile_);
  }
  const size_t slash = tokenFile_.rfind('/');
  const QRNString directory =
      slash == QRNString::npos ? "." : (slash == 0 ? "/" : tokenFile_.substr(0, slash));
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    QRN_THROW(QRNException, qrnerr::kFailed,
              "directory of the token file does not exist: " + tokenFile_);
  }
}

TokenStorage::~TokenStorage() {
  try {
    close();
  } catch (...) {
    // Nothing can be reported from a destructor; close() traces its failures.
  }
}

bool TokenStorage::isAvailable() const {
  if (!isOpen()) return false;
  // The file is looked for once per call into the module.
  const uint64_t call = currentCall();
  if (call == 0 || call != probedInCall_ || probedPath_ != openedPath_) {
    probedInCall_ = call;
    probedPath_ = openedPath_;
    fileExists_ = qrn_access(openedPath_, 0) == 0;
  }
  return fileExists_;
}

void TokenStorage::requireOpen() const {
  if (!isOpen()) throwInternal();
}

void TokenStorage::openDataStore(const QRNBuffer& pin) {
  const QRNPasswordEncryptor password(pin);
  const QRNString base = qrn_basename(tokenFile_);
  QRNString extension = qrn_extnname(tokenFile_);
  if (extension.empty()) extension = ".tok";
  const QRNString first = base + extension;
  try {
    dataStore_ = QRNDataStore::open(first, password, readOnly_);
    openedPath_ = first;
  } catch (const QRNException& e) {
    if (e.getError() != qrnerr::kDataStoreUnusable && e.getError() != qrnerr::kWrongPassword) {
      throw;
    }
    const QRNString second = base + ".token";
    if (qrn_access(second, 0) != 0) throw;
    dataStore_ = QRNDataStore::open(second, password, readOnly_);
    openedPath_ = second;
  }
}

bool TokenStorage::open(const QRNBuffer& pin) {
  try {
    openDataStore(pin);
    try {
      storage_ = std::make_unique<Storage>(*dataStore_, readOnly_);
    } catch (...) {
      // A key database whose items cannot be loaded is not opened.
      dataStore_.reset();
      throw;
    }
    try {
      label_ = padLabel(dataStore_->getLabel());
    } catch (const QRNException& e) {
      e.trace(kDriverTraceComponent, trace());
    }
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
  } catch (...) {
  }
  if (dataStore_ == nullptr) storage_.reset();
  return isOpen();
}

void TokenStorage::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  if (!isOpen()) {
    if (!open(pin)) throwInternal();
  } else {
    bool accepted = false;
    try {
      accepted = dataStore_->verifyPassword(QRNPasswordEncryptor(pin));
    } catch (const QRNException& e) {
      e.trace(kDriverTraceComponent, trace());
    }
    if (!accepted) throwInternal();
  }
  // Only an accepted PIN replaces the held password.
  password_ = QRNPasswordEncryptor(pin);
  userType_ = userType;
}

void TokenStorage::logout() {
  requireOpen();
  password_.clear();
  storage_->renewPrivateHandles();
}

void TokenStorage::initToken(const QRNString& label) {
  writeCheck();
  requireOpen();
  storage_->destroyAll();
  label_ = label;
}

void TokenStorage::changePassword(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  requireOpen();
  try {
    dataStore_->changePassword(QRNPasswordEncryptor(oldPin), QRNPasswordEncryptor(newPin));
  } catch (const PKCS11DriverException&) {
    throw;
  } catch (const QRNException& e) {
    if (e.getError() == qrnerr::kWrongPassword) P11_THROW(CKR_PIN_INCORRECT);
    e.trace(kDriverTraceComponent, trace());
    P11_THROW(CKR_DEVICE_ERROR);
  } catch (...) {
    P11_THROW(CKR_DEVICE_ERROR);
  }
  // The held password follows the file, so that a second change in the same
  // login starts from the right one.
  password_ = QRNPasswordEncryptor(newPin);
}

void TokenStorage::initPIN(const QRNBuffer& newPin) {
  requireOpen();
  const QRNBuffer current = password_.getPassword();
  changePassword(current, newPin);
}

void TokenStorage::setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  login(userType_, oldPin);
  changePassword(oldPin, newPin);
}

QRNString TokenStorage::getLabel() const {
  requireOpen();
  return label_;
}

void TokenStorage::save() {
  requireOpen();
  dataStore_->deleteKeyItems();
  dataStore_->deleteCertItems();
  storage_->writeTo(*dataStore_);
  dataStore_->commit();
}

void TokenStorage::saveIfWriteThrough() {
  if (!writeThrough_) return;
  try {
    save();
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
    P11_THROW(CKR_DEVICE_ERROR);
  } catch (...) {
    P11_THROW(CKR_DEVICE_ERROR);
  }
}

void TokenStorage::close() {
  if (!isOpen()) return;
  if (!readOnly_) {
    try {
      save();
    } catch (const QRNException& e) {
      e.trace(kDriverTraceComponent, trace());
    } catch (...) {
    }
  }
  storage_.reset();
  dataStore_.reset();
  password_.clear();
}

void TokenStorage::writeCheck() const {
  if (readOnly_) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
}

std::unique_ptr<Object> TokenStorage::getObject(CK_OBJECT_HANDLE handle) const {
  requireOpen();
  return storage_->getObject(handle);
}

std::vector<CK_OBJECT_HANDLE> TokenStorage::findObjects(const AttributeMap& attributes) const {
  requireOpen();
  return storage_->findObjects(attributes);
}

void TokenStorage::addObject(const Object& object) {
  requireOpen();
  writeCheck();
  storage_->addObject(object);
  saveIfWriteThrough();
}

void TokenStorage::updateObject(const Object& object) {
  requireOpen();
  writeCheck();
  storage_->updateObject(object);
  saveIfWriteThrough();
}

void TokenStorage::destroyObject(CK_OBJECT_HANDLE handle) {
  requireOpen();
  writeCheck();
  storage_->destroyObject(handle);
  saveIfWriteThrough();
}

}  // namespace PKCS11Driver
