#include "store/pkcs11drivertokenstorage.h"

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrntrace.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverexception.h"
#include "keys/qrnglobal.h"

namespace PKCS11Driver {

namespace {

constexpr const char* kInternalError = "PKCS11Driver::TokenStorage internal error.";

[[noreturn]] void throwInternal() { QRN_THROW(QRNException, qrnerr::kFailed, kInternalError); }

QRNTrace* trace() { return &QRNTrace::defaultTrace(); }

QRNString padLabel(const QRNString& text) {
  if (text.empty()) return {};
  QRNString label = text.substr(0, 32);
  label.resize(32, ' ');
  return label;
}

}  // namespace

TokenStorage::TokenStorage(QRNString tokenFile, bool readOnly, bool writeThrough,
                           bool storedAttributes, bool publicSection, bool storedObjects)
    : tokenFile_(std::move(tokenFile)),
      readOnly_(readOnly),
      writeThrough_(writeThrough),
      storedAttributes_(storedAttributes),
      publicSection_(publicSection),
      storedObjects_(storedObjects) {
  // Nothing is looked at yet: a name that is no key database (a directory,
  // a file in a directory that does not exist) is this token's problem
  // only, found and traced at the login like any file that cannot be used.
}

TokenStorage::~TokenStorage() {
  try {
    close();
  } catch (...) {
    // Nothing can be reported from a destructor; close() traces its failures.
  }
}

QRNFileStamp TokenStorage::probe() const {
  return probe_.get([&] { return qrnFileStamp(openedPath_); });
}

bool TokenStorage::isAvailable() const { return isOpen() && probe().exists; }

void TokenStorage::requireOpen() const {
  if (!isOpen()) throwInternal();
}

void TokenStorage::requireLoaded() const {
  if (storage_ == nullptr) throwInternal();
}

QRNString TokenStorage::firstCandidate() const {
  QRNString extension = qrn_extnname(tokenFile_);
  if (extension.empty()) extension = ".tok";
  return qrn_basename(tokenFile_) + extension;
}

QRNString TokenStorage::secondCandidate() const { return qrn_basename(tokenFile_) + ".token"; }

void TokenStorage::openDataStore(const QRNBuffer& pin, bool& pinRefused, QRNString& tried) {
  const QRNPasswordEncryptor password(pin);
  pinRefused = false;
  tried = firstCandidate();
  // Stamped before reading: a replace in between shows as a change later.
  QRNFileStamp stamp = qrnFileStamp(tried);
  try {
    dataStore_ = QRNDataStore::open(tried, password, readOnly_);
  } catch (const QRNException& e) {
    if (e.getError() != qrnerr::kDataStoreUnusable && e.getError() != qrnerr::kWrongPassword) {
      throw;
    }
    pinRefused = e.getError() == qrnerr::kWrongPassword;
    const QRNString second = secondCandidate();
    if (qrn_access(second, 0) != 0) throw;
    tried = second;
    stamp = qrnFileStamp(tried);
    dataStore_ = QRNDataStore::open(tried, password, readOnly_);
  }
  openedPath_ = tried;
  stamp_ = stamp;
  probe_.follow(openedPath_);
}

TokenStorage::Opening TokenStorage::open(const QRNBuffer& pin) {
  bool damaged = false;
  QRNString unusable;
  try {
    changes_ = {};
    letGo_ = false;
    bool pinRefused = false;
    QRNString tried;
    try {
      openDataStore(pin, pinRefused, tried);
    } catch (const QRNException& e) {
      damaged = e.getError() != qrnerr::kWrongPassword;
      // No PIN opens a file refused before a PIN was tried. One whose
      // content fails with the PIN, or a first file that refused the PIN,
      // answers as a refused PIN.
      if (e.getError() == qrnerr::kDataStoreUnusable && !pinRefused &&
          !QRNDataStore::hasKeyDatabaseHeader(tried)) {
        unusable = e.getMessage();
      }
      throw;
    }
    try {
      if (publicView_ != nullptr) {
        // The objects shown keep their handles; the private ones join them.
        storage_->refresh(*publicView_, *dataStore_, readOnly_, {}, {});
        publicView_.reset();
      } else {
        storage_ = std::make_unique<Storage>(*dataStore_, readOnly_, storedAttributes_,
                                             storedObjects_, true);
      }
    } catch (...) {
      // A key database whose items cannot be loaded is not opened.
      dataStore_.reset();
      damaged = true;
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
    damaged = true;
  }
  // A refused PIN leaves the public objects shown; a file found damaged
  // shows nothing it claims any more.
  if (dataStore_ == nullptr && (publicView_ == nullptr || damaged)) {
    // Not shown again until the file changes.
    if (publicView_ != nullptr) withoutPublic_ = {openedPath_, qrnFileStamp(openedPath_)};
    storage_.reset();
    publicView_.reset();
  }
  return {isOpen(), isOpen() ? QRNString() : unusable};
}

bool TokenStorage::showPublic() {
  if (!publicSection_ || isOpen()) return false;
  if (publicView_ != nullptr) return refreshPublic();
  QRNString path = firstCandidate();
  if (qrn_access(path, 0) != 0) path = secondCandidate();
  const QRNFileStamp stamp = qrnFileStamp(path);
  if (!stamp.exists) return false;
  // A file without a usable section is read again only once it changed.
  if (path == withoutPublic_.first && stamp == withoutPublic_.second) return false;
  withoutPublic_ = {path, stamp};
  try {
    std::unique_ptr<QRNDataStore> view = QRNDataStore::openPublic(path);
    if (view == nullptr) return false;
    storage_ = std::make_unique<Storage>(*view, readOnly_, storedAttributes_, storedObjects_, true);
    publicView_ = std::move(view);
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
    dropPublic();
    return false;
  }
  withoutPublic_ = {};
  openedPath_ = path;
  stamp_ = stamp;
  probe_.follow(openedPath_);
  return true;
}

bool TokenStorage::refreshPublic() {
  const QRNFileStamp& now = probe();
  if (!now.exists) return false;
  if (now == stamp_) return true;
  const QRNFileStamp stamp = now;
  try {
    std::unique_ptr<QRNDataStore> view = QRNDataStore::openPublic(openedPath_);
    if (view == nullptr) {
      dropPublic();
      return false;
    }
    storage_->refresh(*publicView_, *view, readOnly_, {}, {});
    publicView_ = std::move(view);
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
    dropPublic();
    return false;
  }
  stamp_ = stamp;
  ++takenIn_;
  return true;
}

void TokenStorage::dropPublic() {
  if (isOpen()) return;
  storage_.reset();
  publicView_.reset();
}

void TokenStorage::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  if (!isOpen()) {
    const Opening opening = open(pin);
    if (!opening.unusable.empty()) {
      QRN_THROW(QRNException, qrnerr::kDataStoreUnusable, opening.unusable);
    }
    if (!opening.opened) throwInternal();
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
  for (const auto& [handle, object] : storage_->objects()) noteDestroyed(*object);
  changes_.any = true;
  storage_->destroyAll();
  label_ = label;
}

void TokenStorage::changePassword(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  requireOpen();
  try {
    // Re-sealed under the lock, from the file's current content, so that
    // nothing another process committed is lost by the change.
    const QRNFileLock lock(QRNDataStore::lockPathOf(openedPath_));
    try {
      takeInFile();
    } catch (const QRNException& e) {
      abandon(e);
      P11_THROW(CKR_DEVICE_ERROR);
    }
    dataStore_->setPublicSection(publicSection_);
    dataStore_->changePassword(QRNPasswordEncryptor(oldPin), QRNPasswordEncryptor(newPin));
    noteWritten();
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

const QRNString& TokenStorage::getLabel() const {
  requireOpen();
  return label_;
}

void TokenStorage::noteWritten() {
  // Under the lock no other writer can have replaced the file since.
  stamp_ = qrnFileStamp(openedPath_);
  probe_.set(stamp_);
}

void TokenStorage::takeInFile() {
  const QRNFileStamp before = qrnFileStamp(openedPath_);
  std::unique_ptr<QRNDataStore> disk = dataStore_->readIfChanged();
  if (disk != nullptr) {
    storage_->refresh(*dataStore_, *disk, readOnly_, changes_.changed, changes_.destroyed);
    dataStore_ = std::move(disk);
    ++takenIn_;
  }
  stamp_ = before;
}

void TokenStorage::abandon(const QRNException& cause) {
  cause.trace(kDriverTraceComponent, trace());
  QRNTrace& t = *trace();
  if (t.isEnabled(QRNTrace::kLevelError)) {
    t.write("pkcs11drivertokenstorage", __LINE__, kDriverTraceComponent, QRNTrace::kLevelError,
            "token file " + openedPath_ + " can no longer be used; logged out, nothing written");
  }
  storage_.reset();
  dataStore_.reset();
  password_.clear();
  changes_ = {};
  letGo_ = true;
}

bool TokenStorage::refresh() {
  if (publicView_ != nullptr) {
    refreshPublic();
    return true;
  }
  if (!isOpen()) {
    // A save or PIN change that let go of the file tells it here.
    const bool letGo = letGo_;
    letGo_ = false;
    return !letGo;
  }
  const QRNFileStamp& now = probe();
  // A missing file is the presence check's business.
  if (!now.exists || now == stamp_) return true;
  try {
    takeInFile();
  } catch (const QRNException& e) {
    abandon(e);
    return false;
  }
  return true;
}

void TokenStorage::save() {
  requireOpen();
  const QRNFileLock lock(QRNDataStore::lockPathOf(openedPath_));
  try {
    takeInFile();
  } catch (const QRNException& e) {
    // Whatever is there now is not ours to write over.
    abandon(e);
    throw;
  }
  if (!changes_.any) return;
  // The next content is built in a copy, so that a failure leaves memory
  // as it was and the data store equal to the file.
  std::unique_ptr<QRNDataStore> next = dataStore_->cloneWithoutKeyAndCertItems();
  next->setPublicSection(publicSection_);
  const std::vector<ItemMapping::Placement> placements = storage_->writeTo(*dataStore_, *next);
  if (!next->sameContentAs(*dataStore_)) {
    next->commit();
    dataStore_ = std::move(next);
    noteWritten();
  }
  storage_->place(placements, *dataStore_);
  changes_ = {};
}

void TokenStorage::saveIfWriteThrough(const std::function<void()>& undo) {
  if (!writeThrough_) return;
  try {
    save();
  } catch (const QRNException& e) {
    e.trace(kDriverTraceComponent, trace());
    undo();
    P11_THROW(CKR_DEVICE_ERROR);
  } catch (...) {
    undo();
    P11_THROW(CKR_DEVICE_ERROR);
  }
}

void TokenStorage::noteChanged(const Object& object) {
  changes_.any = true;
  if (!object.getItemId().isEmpty()) {
    changes_.changed.emplace(object.getItemId(), object.getClass());
  }
}

void TokenStorage::noteDestroyed(const Object& object) {
  changes_.any = true;
  if (!object.getItemId().isEmpty()) {
    changes_.destroyed.emplace(object.getItemId(), object.getClass());
  }
}

void TokenStorage::close() {
  dropPublic();
  if (!isOpen()) return;
  // After the application shut the library down, nothing can be encoded or
  // sealed: the file keeps what the last save wrote.
  if (!readOnly_ && changes_.any && VIRARAGlobal::isUsable()) {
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
  changes_ = {};
}

void TokenStorage::writeCheck() const {
  if (readOnly_) P11_THROW(CKR_TOKEN_WRITE_PROTECTED);
}

std::unique_ptr<Object> TokenStorage::getObject(CK_OBJECT_HANDLE handle) const {
  requireLoaded();
  return storage_->getObject(handle);
}

std::vector<CK_OBJECT_HANDLE> TokenStorage::findObjects(const AttributeMap& attributes) const {
  requireLoaded();
  return storage_->findObjects(attributes);
}

// The undo of a write-through change needs what the change replaces; without
// write-through nothing is copied (a long session of unsaved changes would
// otherwise copy the growing change list at every change).
void TokenStorage::addObject(const Object& object) {
  requireOpen();
  writeCheck();
  Storage::checkStorable(object);
  const std::optional<Changes> before = undoState();
  storage_->addObject(object);
  changes_.any = true;
  const CK_OBJECT_HANDLE handle = object.getHandle();
  saveIfWriteThrough([&] {
    if (storage_ != nullptr && storage_->contains(handle)) storage_->destroyObject(handle);
    changes_ = *before;
  });
}

void TokenStorage::updateObject(const Object& object) {
  requireOpen();
  writeCheck();
  Storage::checkStorable(object);
  const std::optional<Changes> before = undoState();
  const std::unique_ptr<Object> old =
      writeThrough_ ? storage_->getObject(object.getHandle()) : nullptr;
  storage_->updateObject(object);
  noteChanged(object);
  saveIfWriteThrough([&] {
    if (storage_ != nullptr && old != nullptr && storage_->contains(old->getHandle())) {
      storage_->updateObject(*old);
    }
    changes_ = *before;
  });
}

void TokenStorage::destroyObject(CK_OBJECT_HANDLE handle) {
  requireOpen();
  writeCheck();
  const std::optional<Changes> before = undoState();
  const std::unique_ptr<Object> old = writeThrough_ ? storage_->getObject(handle) : nullptr;
  if (const Object* stored = storage_->find(handle)) noteDestroyed(*stored);
  storage_->destroyObject(handle);  // CKR_OBJECT_HANDLE_INVALID when there is none
  saveIfWriteThrough([&] {
    // Put back, unless its item went away meanwhile (destroyed elsewhere).
    if (storage_ != nullptr && old != nullptr && !storage_->contains(handle) &&
        (old->getItemId().isEmpty() || dataStore_->hasItem(old->getItemId()))) {
      storage_->addObject(*old);
    }
    changes_ = *before;
  });
}

std::optional<TokenStorage::Changes> TokenStorage::undoState() const {
  if (!writeThrough_) return std::nullopt;
  return changes_;
}

}  // namespace PKCS11Driver
