// PKCS11Driver::TokenStorage: a token's connection to its key-database file.
//
// Nothing is opened at construction. The first successful login opens the
// key database with the PIN as its password; while it is open every further
// login must still prove the PIN against it. The file name rules: a name
// without extension gets ".tok"; when that file is missing or refuses the
// PIN, an existing file with the same base name and ".token" is tried.
//
// Every operation other than the constructor, isOpen, isReadOnly,
// isAvailable, login and close requires an open key database and otherwise
// throws QRNException 571002 "PKCS11Driver::TokenStorage internal error.".
#ifndef QRN_PKCS11DRIVER_TOKENSTORAGE_H
#define QRN_PKCS11DRIVER_TOKENSTORAGE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "qrnbuffer.h"
#include "pkcs11driverobjects.h"
#include "pkcs11driverstorage.h"
#include "qrndatastore.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class TokenStorage {
 public:
  // Throws QRNException 571002 when the token file can never be opened (it
  // names a directory, or its directory does not exist).
  TokenStorage(QRNString tokenFile, bool readOnly, bool writeThrough);
  ~TokenStorage();
  TokenStorage(const TokenStorage&) = delete;
  TokenStorage& operator=(const TokenStorage&) = delete;

  bool isOpen() const { return storage_ != nullptr; }
  bool isReadOnly() const { return readOnly_; }
  bool isWriteThrough() const { return writeThrough_; }
  // Open, and the opened file still exists.
  bool isAvailable() const;

  // Opens the key database with the PIN, or proves the PIN against the one
  // already open. Throws QRNException 571002 when the PIN is refused or no
  // file can be opened; a closed storage stays closed then.
  void login(CK_USER_TYPE userType, const QRNBuffer& pin);
  // Forgets the password.
  void logout();
  // Deletes every token object and takes the 32-character label (in memory
  // only). CKR_TOKEN_WRITE_PROTECTED when read only.
  void initToken(const QRNString& label);
  // Makes newPin the key database's password. CKR_PIN_INCORRECT when the
  // held password is refused, CKR_DEVICE_ERROR for other failures.
  void initPIN(const QRNBuffer& newPin);
  // Proves oldPin (a login), then changes the password to newPin.
  void setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin);
  // The key database's label, blank-padded to 32 characters, or empty.
  QRNString getLabel() const;
  // Saves (unless read only; a failure is traced) and closes the key
  // database. Nothing happens when closed.
  void close();

  // The token objects (copies in, copies out). Writes refuse with
  // CKR_TOKEN_WRITE_PROTECTED when read only. With write-through, each write
  // is saved at once; a save that fails answers CKR_DEVICE_ERROR (the
  // change stays in memory and is saved with the next save).
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle) const;
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes) const;
  void addObject(const Object& object);
  void updateObject(const Object& object);
  void destroyObject(CK_OBJECT_HANDLE handle);

  const QRNString& getOpenedPath() const { return openedPath_; }

 private:
  void requireOpen() const;
  void openDataStore(const QRNBuffer& pin);
  bool open(const QRNBuffer& pin);
  void changePassword(const QRNBuffer& oldPin, const QRNBuffer& newPin);

  void writeCheck() const;
  // Rewrites the key database from the token objects, whole, in one atomic
  // replace; a failure leaves the previous file and is thrown.
  void save();
  // After a change: save now when writing through.
  void saveIfWriteThrough();

  std::unique_ptr<Storage> storage_;
  QRNString tokenFile_;
  QRNString openedPath_;
  std::unique_ptr<QRNDataStore> dataStore_;
  bool readOnly_;
  bool writeThrough_;
  QRNString label_;
  QRNPasswordEncryptor password_;
  CK_USER_TYPE userType_ = CKU_USER;
  // The last probe of the opened file (isAvailable).
  mutable uint64_t probedInCall_ = 0;
  mutable QRNString probedPath_;
  mutable bool fileExists_ = false;
};

}  // namespace PKCS11Driver

#endif
