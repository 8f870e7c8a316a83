// export-cert (kdbexport.h).
#include "kdbexport.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "kdbdescribe.h"
#include "kdbopenssl.h"
#include "kdbstore.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnx509.h"
#include "platform/qrnplatform.h"

namespace kdbtool {

void writeNewFile(const std::string& path, const void* data, size_t length, bool ownerOnly) {
  qrnplatform::File file = qrnplatform::createNewFile(path, ownerOnly);
  if (!file.isOpen()) {
    const qrnplatform::OsError err = qrnplatform::lastError();
    throw Failure{kExitFailed,
                  qrnplatform::isAlreadyExists(err)
                      ? std::string("already exists; not replaced")
                      : std::string("cannot create: ") + qrnplatform::errorText(err),
                  path};
  }
  if (!file.writeAll(data, length) || !file.close()) {
    const qrnplatform::OsError err = qrnplatform::lastError();
    file = qrnplatform::File();
    qrnplatform::removeFile(path);
    throw Failure{kExitFailed, std::string("cannot write: ") + qrnplatform::errorText(err), path};
  }
}

int runExportCert(const Options& o) {
  // Before asking for a PIN; the file is created exclusively below anyway.
  if (o.out && qrnplatform::entryExists(*o.out)) {
    throw Failure{kExitFailed, "already exists; not replaced", *o.out};
  }
  const std::unique_ptr<QRNDataStore> store = openStore(o, true);

  const std::string shown = "item " + quoted(o.itemLabel);
  std::vector<const QRNBuffer*> found;
  bool isKey = false;
  bool isRequest = false;
  for (const QRNKeyCertItem& item : store->getKeyItems()) {
    if (item.getLabel() == o.itemLabel) {
      found.push_back(&item.getCertificate());
      isKey = true;
    }
  }
  for (const QRNCertItem& item : store->getCertItems()) {
    if (item.getLabel() == o.itemLabel) found.push_back(&item.getCertificate());
  }
  for (const QRNKeyCertReqItem& item : store->getCertReqItems()) {
    if (item.getLabel() == o.itemLabel) {
      found.push_back(nullptr);
      isRequest = true;
    }
  }
  if (found.empty()) throw Failure{kExitFailed, "no item labelled " + quoted(o.itemLabel)};
  if (found.size() > 1) {
    throw Failure{kExitFailed, std::to_string(found.size()) + " items are labelled " +
                                   quoted(o.itemLabel) + "; which one is meant is unclear"};
  }
  if (isRequest) {
    throw Failure{kExitFailed, shown + " is a certificate request; it has no certificate"};
  }
  const QRNBuffer& der = *found[0];
  bool placeholder = false;
  try {
    placeholder = QRNASNx509Certificate::decode(der).isPlaceholder();
  } catch (const QRNException&) {
    ERR_clear_error();
    throw Failure{kExitFailed, "the certificate of " + shown + " cannot be read"};
  }
  if (isKey && placeholder) {
    throw Failure{kExitFailed,
                  "the key " + shown + " has no certificate (it is kept under a placeholder)"};
  }

  // The stored bytes as they are, base64 in PEM armour.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.getValue(),
                            static_cast<long>(der.getLength())) <= 0) {
    throw Failure{kExitFailed, "cannot encode the certificate as PEM" + opensslCause()};
  }
  char* pem = nullptr;
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  const size_t total = pemLength > 0 ? static_cast<size_t>(pemLength) : 0;

  if (!o.out) {
    if (std::fwrite(pem, 1, total, stdout) != total || std::fflush(stdout) != 0) {
      throw Failure{kExitFailed, "cannot write to standard output"};
    }
    return kExitOk;
  }
  writeNewFile(*o.out, pem, total, false);
  std::printf("certificate of %s written to %s\n", shown.c_str(), o.out->c_str());
  return kExitOk;
}

}  // namespace kdbtool
