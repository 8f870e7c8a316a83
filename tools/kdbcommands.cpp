// create, list and passwd (kdbcommands.h).
#include "kdbcommands.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "base/qrnfile.h"
#include "kdbdescribe.h"
#include "kdbsecrets.h"
#include "kdbstore.h"
#include "keydb/qrndatastore.h"

namespace kdbtool {

int runCreate(const Options& o) {
  // Before asking for a PIN; create() refuses an existing file again.
  if (qrn_access(o.file, 0) == 0) throw Failure{kExitFailed, "already exists; not replaced"};
  // The first line is moved out of the temporary vector that readPinLines() returns. From a file
  // or from the prompt, the PIN passes the same check for emptiness before it is used.
  QRNBuffer pin = o.pinFile ? std::move(readPinLines(*o.pinFile, 1)[0]) : promptNewPin();
  requireNonEmptyPin(pin);
  QRNKdfParams params = QRNKdfParams::defaults();
  // Only n changes; r and p keep their defaults. A kdfLog2n of 15 gives n = 32768.
  if (o.kdfLog2n) params.n = uint64_t{1} << *o.kdfLog2n;
  // The encryptor must be made before the PIN buffer is cleared. From then on only password is
  // needed, so the buffer is already cleared when the file is created.
  const QRNPasswordEncryptor password(pin);
  pin.clear();
  QRNDataStore::create(o.file, password, o.label.value_or(""), params, o.publicSection);
  std::printf("created %s\n", o.file.c_str());
  return kExitOk;
}

namespace {

// One line per item, in file order: keys, certificates, requests, secret
// keys, data objects.
void printItems(const QRNDataStore& store) {
  // Each description is a temporary string that lives until its printf returns, so c_str() stays
  // valid for the call.
  for (const QRNKeyCertItem& item : store.getKeyItems()) {
    std::printf("%s\n", describeCertificate("key", item.getLabel(), item.getCertificate(),
                                            item.getAttributes().get())
                            .c_str());
  }
  for (const QRNCertItem& item : store.getCertItems()) {
    std::printf("%s\n", describeCertificate("cert", item.getLabel(), item.getCertificate(),
                                            item.getAttributes().get())
                            .c_str());
  }
  for (const QRNKeyCertReqItem& item : store.getCertReqItems()) {
    std::printf("%s\n", describeRequest(item.getLabel(), item.getCertificationRequestInfo(),
                                        item.getAttributes().get())
                            .c_str());
  }
  // Only the length of the value goes to the description, so the key's bytes do not reach the
  // output.
  for (const QRNSecretKeyItem& item : store.getSecretKeyItems()) {
    std::printf("%s\n", describeSecretKey(item.getLabel(), item.getKeyType(),
                                          item.getValue().getLength(), item.getAttributes().get())
                            .c_str());
  }
  for (const QRNDataItem& item : store.getDataItems()) {
    std::printf("%s\n", describeData(item.getLabel(), item.getApplication(), item.getObjectId(),
                                     item.getValue().getLength(), item.isPrivate())
                            .c_str());
  }
}

}  // namespace

int runList(const Options& o) {
  // This path asks for no PIN, and it returns before the label and kdf lines, which are printed
  // only for a store opened with openStore().
  if (o.publicOnly) {
    const auto store = QRNDataStore::openPublic(o.file);
    if (!store) {
      throw Failure{kExitFailed,
                    "has no public section (written without one; list it with the PIN)"};
    }
    // Anyone who can write the file can change these lines; opening it with
    // the PIN is what proves them.
    std::printf("note: public section only, not authenticated until a PIN is given\n");
    printItems(*store);
    return kExitOk;
  }
  const auto store = openStore(o, true);
  const QRNKdfParams& kdf = store->getKdfParams();
  std::printf("label=%s\n", quoted(store->getLabel()).c_str());
  // n is a power of two, so the number of its trailing zero bits is its logarithm: 32768 prints as
  // log2n=15, the inverse of the shift in runCreate().
  std::printf("kdf=scrypt log2n=%d r=%u p=%u\n", __builtin_ctzll(kdf.n), kdf.r, kdf.p);
  printItems(*store);
  return kExitOk;
}

int runPasswd(const Options& o) {
  QRNBuffer oldPin;
  QRNBuffer newPin;
  if (o.pinFile) {
    std::vector<QRNBuffer> lines = readPinLines(*o.pinFile, 2);
    oldPin = std::move(lines[0]);
    newPin = std::move(lines[1]);
  } else {
    oldPin = promptPin("Current PIN: ");
  }
  const QRNPasswordEncryptor oldPassword(oldPin);
  oldPin.clear();
  // Prove the current PIN before asking for a new one.
  auto store = QRNDataStore::open(o.file, oldPassword, false);
  if (!o.pinFile) newPin = promptNewPin();
  requireNonEmptyPin(newPin);
  const QRNPasswordEncryptor newPassword(newPin);
  newPin.clear();
  // Taken after the last prompt, so the lock is not held while someone types, and kept until the
  // function returns. The store was opened before the lock, so it goes through latest() first, and
  // changePassword() runs on the result with the lock held.
  const QRNFileLock lock(QRNDataStore::lockPathOf(o.file));
  latest(std::move(store))->changePassword(oldPassword, newPassword);
  std::printf("PIN of %s changed\n", o.file.c_str());
  return kExitOk;
}

}  // namespace kdbtool
