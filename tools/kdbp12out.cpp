// export-p12 (kdbexport.h).
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "kdbdescribe.h"
#include "kdbedit.h"
#include "kdbexport.h"
#include "kdbopenssl.h"
#include "kdbsecrets.h"
#include "kdbstore.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnx509.h"
#include "platform/qrnplatform.h"

namespace kdbtool {
namespace {

using P12Ptr = QRNOsslPtr<PKCS12, PKCS12_free>;
using X509Ptr = QRNOsslPtr<X509, X509_free>;

// The password of the new file: --pass-file's first line, or typed twice.
QRNBuffer newPassword(const Options& o) {
  QRNBuffer password;
  if (o.passFile) {
    password = std::move(readSecretLines(*o.passFile, 1, "password file")[0]);
  } else {
    password = promptSecret("Password for " + *o.out + ": ", "password", "--pass-file PATH");
    QRNBuffer again = promptSecret("Password again: ", "password", "--pass-file PATH");
    if (!(again == password)) throw Failure{kExitFailed, "the two passwords differ", *o.out};
  }
  if (password.isEmpty()) throw Failure{kExitFailed, "an empty password is refused", *o.out};
  // OpenSSL's C functions take it NUL-terminated.
  QRNBuffer terminated(password.getLength() + 1);
  terminated.setSensitiveData();
  std::copy(password.getValue(), password.getValue() + password.getLength(), terminated.getValue());
  terminated.getValue()[password.getLength()] = 0;
  return terminated;
}

}  // namespace

int runExportP12(const Options& o) {
  // Before asking for a PIN; the file is created exclusively below anyway.
  if (qrnplatform::entryExists(*o.out)) {
    throw Failure{kExitFailed, "already exists; not replaced", *o.out};
  }
  const std::unique_ptr<QRNDataStore> store = openStore(o, true);
  const ItemRef ref = findItem(*store, o.itemLabel);
  if (ref.kind != ItemRef::kKey) {
    throw Failure{kExitFailed, "the item " + quoted(o.itemLabel) + " is a " + kindName(ref.kind) +
                                   " item, which holds no key pair with a certificate; "
                                   "export-p12 takes key items (kdbtool list shows the kinds)"};
  }
  const QRNKeyCertItem& item = store->getKeyItems()[ref.index];

  // The key as the module reads it, by type; it cleanses its key bytes
  // when freed.
  QRNKRYKey key;
  try {
    key = QRNKRYUtility::convertPrivateKey(item.getKey());
  } catch (const QRNException& e) {
    throw Failure{kExitFailed,
                  "the key of " + quoted(o.itemLabel) + " cannot be read (" + e.what() + ")"};
  }
  X509Ptr cert;
  try {
    const QRNASNx509Certificate decoded = QRNASNx509Certificate::decode(item.getCertificate());
    if (!decoded.isPlaceholder()) cert.reset(X509_dup(decoded.get()));
  } catch (const QRNException&) {
    ERR_clear_error();
    throw Failure{kExitFailed, "the certificate of " + quoted(o.itemLabel) + " cannot be read"};
  }

  const QRNBuffer password = newPassword(o);
  const char* pass = reinterpret_cast<const char*>(password.getValue());
  // PBES2 with AES-256-CBC (OpenSSL takes PBKDF2 with HMAC-SHA-256 for it)
  // for both bags; iteration counts and the SHA-256 MAC are OpenSSL's
  // defaults.
  P12Ptr p12(PKCS12_create_ex(pass, o.itemLabel.c_str(), key.getPKey(), cert.get(), nullptr,
                              NID_aes_256_cbc, NID_aes_256_cbc, 0, 0, 0, qrnLibCtx(), nullptr));
  if (!p12) throw Failure{kExitFailed, "cannot make the PKCS#12 file" + opensslCause(), *o.out};
  const int n = i2d_PKCS12(p12.get(), nullptr);
  if (n <= 0) throw Failure{kExitFailed, "cannot encode the PKCS#12 file" + opensslCause(), *o.out};
  QRNBuffer der(static_cast<size_t>(n));
  unsigned char* out = der.getValue();
  i2d_PKCS12(p12.get(), &out);
  writeNewFile(*o.out, der.getValue(), der.getLength(), true);
  std::printf("key%s of item %s written to %s\n", cert ? " and certificate" : " (no certificate)",
              quoted(o.itemLabel).c_str(), o.out->c_str());
  return kExitOk;
}

}  // namespace kdbtool
