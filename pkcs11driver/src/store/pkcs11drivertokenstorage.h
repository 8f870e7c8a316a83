// PKCS11Driver::TokenStorage: a token's connection to its key-database file.
//
// Nothing is opened at construction. The first successful login opens the
// key database with the PIN as its password; while it is open every further
// login must still prove the PIN against it. The file name rules: a name
// without extension gets ".tok"; when that file is missing or refuses the
// PIN, an existing file with the same base name and ".token" is tried.
//
// Every operation other than the constructor, isOpen, isReadOnly,
// isAvailable, login, refresh, showPublic and close requires an open key
// database (getObject and findObjects: open, or its public objects shown)
// and otherwise throws QRNException qrnerr::kFailed "PKCS11Driver::TokenStorage
// internal error.".
//
// Before the first login, where the profile writes public sections, the
// certificates, public keys and public data objects of a file that has one
// can be shown
// (showPublic): read without the PIN, not authenticated, never written. The
// login then opens the file and takes its content in: the objects shown
// keep their handles and the private ones join them. A login that finds the
// file damaged stops showing them.
//
// Several processes may share one token file. Every save holds the file's
// lock (QRNDataStore::lockPathOf) from reading the file to replacing it;
// when another process committed since this storage last read or wrote the
// file, the save first takes in that content (refresh) and then writes it
// together with the changes made here, so neither side's objects are lost.
// Between saves, refresh() takes in other processes' changes. A save writes
// only when something changed here, and a failed write-through save undoes
// its change in memory, so an error answer means nothing changed.
#ifndef QRN_PKCS11DRIVER_TOKENSTORAGE_H
#define QRN_PKCS11DRIVER_TOKENSTORAGE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/qrnbuffer.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "common/pkcs11drivercall.h"
#include "keydb/qrndatastore.h"
#include "objects/pkcs11driverobjects.h"
#include "qrnp11/pkcs11.h"
#include "store/pkcs11driverstorage.h"

namespace PKCS11Driver {

class TokenStorage {
 public:
  // Throws QRNException qrnerr::kFailed when the token file can never be opened (it
  // names a directory, or its directory does not exist).
  // storedAttributes, publicSection and storedObjects (token secret keys
  // and data objects kept in the file): the profile's choices (Profile).
  TokenStorage(QRNString tokenFile, bool readOnly, bool writeThrough, bool storedAttributes = false,
               bool publicSection = false, bool storedObjects = false);
  ~TokenStorage();
  TokenStorage(const TokenStorage&) = delete;
  TokenStorage& operator=(const TokenStorage&) = delete;

  // The key database is open (with the PIN).
  bool isOpen() const { return dataStore_ != nullptr; }
  bool isReadOnly() const { return readOnly_; }
  bool isWriteThrough() const { return writeThrough_; }
  // Open, and the opened file still exists.
  bool isAvailable() const;

  // Opens the key database with the PIN, or proves the PIN against the one
  // already open. A closed storage stays closed when it throws:
  // QRNException qrnerr::kDataStoreUnusable, with the reason naming the file,
  // when the file found is no key database that any PIN opens (refused
  // before a PIN is tried: QRNDataStore::hasKeyDatabaseHeader);
  // qrnerr::kFailed when the PIN is refused or the opening failed otherwise
  // (content that does not decrypt or load with the PIN among them).
  void login(CK_USER_TYPE userType, const QRNBuffer& pin);
  // Forgets the password.
  void logout();
  // While the key database is not open: shows the public objects of the
  // token file's public section, read again when the file changed. True
  // while they are shown; false when the file has no public section, it
  // cannot be read (traced) or the profile writes none.
  bool showPublic();
  bool isShowingPublic() const { return publicView_ != nullptr; }
  // Deletes every token object and takes the 32-character label (in memory
  // only). CKR_TOKEN_WRITE_PROTECTED when read only.
  void initToken(const QRNString& label);
  // Makes newPin the key database's password. CKR_PIN_INCORRECT when the
  // held password is refused, CKR_DEVICE_ERROR for other failures.
  void initPIN(const QRNBuffer& newPin);
  // Proves oldPin (a login), then changes the password to newPin.
  void setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin);
  // The key database's label, blank-padded to 32 characters, or empty.
  const QRNString& getLabel() const;
  // Saves what changed (unless read only; a failure is traced) and closes
  // the key database. Nothing happens when closed.
  void close();

  // Takes in what other processes committed to the file since this storage
  // last read or wrote it (looked at in a call at whose start the file may
  // have changed: one stat; see FileDependent). Objects keep their handles; see Storage::refresh.
  // When the file can no longer be used with the held key (sealed under another PIN elsewhere,
  // replaced by another token's file or by garbage), the storage lets go of it without writing
  // anything and closes: returns false then (traced), also once after a save or PIN change let go
  // of it that way. True otherwise.
  bool refresh();
  // Counts the times content other processes committed was taken in (by
  // refresh, a save or a PIN change): objects may have been replaced or
  // removed since a caller last looked.
  uint64_t takenInCount() const { return takenIn_; }

  // The token objects (copies in, copies out). Writes refuse with
  // CKR_TOKEN_WRITE_PROTECTED when read only, and an object that could not
  // be saved with CKR_ATTRIBUTE_VALUE_INVALID (Storage::checkStorable).
  // With write-through, each write is saved at once; a save that fails
  // answers CKR_DEVICE_ERROR and the change is undone in memory.
  std::unique_ptr<Object> getObject(CK_OBJECT_HANDLE handle) const;
  std::vector<CK_OBJECT_HANDLE> findObjects(const AttributeMap& attributes) const;
  void addObject(const Object& object);
  void updateObject(const Object& object);
  void destroyObject(CK_OBJECT_HANDLE handle);

  const QRNString& getOpenedPath() const { return openedPath_; }

 private:
  void requireOpen() const;
  // Open, or showing the public objects.
  void requireLoaded() const;
  // The file the first login would open: the configured name (".tok" when
  // it has no extension), else the ".token" file of the same base name.
  QRNString firstCandidate() const;
  QRNString secondCandidate() const;
  // Reads the public section again when the file changed; stops showing it
  // when that fails. False when nothing is shown any more.
  bool refreshPublic();
  void dropPublic();
  // Opens the first candidate, else the second one when it exists. Throws
  // what opening throws; tried is then the file whose failure is thrown,
  // and pinRefused tells whether the first refused the PIN.
  void openDataStore(const QRNBuffer& pin, bool& pinRefused, QRNString& tried);
  // How an opening ended: opened, or not, and then why the file found is no
  // key database that any PIN opens (empty when a file refused the PIN or
  // the opening failed otherwise).
  struct Opening {
    bool opened;
    QRNString unusable;
  };
  // Opens the key database with the PIN; failures are traced.
  Opening open(const QRNBuffer& pin);
  void changePassword(const QRNBuffer& oldPin, const QRNBuffer& newPin);

  void writeCheck() const;
  // Under the file's lock: takes in the file's current content, then, when
  // something changed here, writes the token objects in one atomic replace.
  // A failure leaves the previous file and is thrown; when the file can no
  // longer be used, the storage has let go of it (closed) as well.
  void save();
  // After a change: save now when writing through. A failed save throws
  // CKR_DEVICE_ERROR after undo() has put memory back as it was.
  void saveIfWriteThrough(const std::function<void()>& undo);
  // Reads the file if it changed since it was last read or written and
  // takes its content in. Throws what reading throws.
  void takeInFile();
  // After this storage wrote the file (under its lock): remembers it as read.
  void noteWritten();
  // Lets go of the file without writing: closes, traced with the cause.
  void abandon(const QRNException& cause);
  // The file's stamp, taken again only when the file may have changed.
  QRNFileStamp probe() const;
  // Records a change made here to a stored object.
  void noteChanged(const Object& object);
  void noteDestroyed(const Object& object);

  // What changed here since the file was last read or written: objects of
  // stored items changed or destroyed, and whether anything changed at all
  // (new objects have no item yet).
  struct Changes {
    bool any = false;
    std::set<ItemMapping::ItemObject> changed;
    std::set<ItemMapping::ItemObject> destroyed;
  };

  std::unique_ptr<Storage> storage_;
  QRNString tokenFile_;
  QRNString openedPath_;
  std::unique_ptr<QRNDataStore> dataStore_;
  // The public section shown before the login (storage_ holds its objects);
  // null once the key database is open.
  std::unique_ptr<QRNDataStore> publicView_;
  bool readOnly_;
  bool writeThrough_;
  bool storedAttributes_;
  bool publicSection_;
  bool storedObjects_;
  // The file last found without a public section, as it was then.
  std::pair<QRNString, QRNFileStamp> withoutPublic_;
  QRNString label_;
  QRNPasswordEncryptor password_;
  CK_USER_TYPE userType_ = CKU_USER;
  // The change list to go back to when a write-through save fails; nothing
  // without write-through.
  std::optional<Changes> undoState() const;

  Changes changes_;
  // The file was let go of (abandon) and refresh() has not said so yet.
  bool letGo_ = false;
  uint64_t takenIn_ = 0;
  // The file as this storage last read or wrote it.
  QRNFileStamp stamp_;
  // The opened file's stamp as of this call (isAvailable, refresh).
  mutable FileDependent<QRNFileStamp> probe_;
};

}  // namespace PKCS11Driver

#endif
