// import (kdbimport.h): pairing keys with certificates, labelling the
// items, and adding them to the key database under the file's lock.
#include "kdbimport.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/qrnexception.h"
#include "kdbdescribe.h"
#include "kdbopenssl.h"
#include "kdbsecrets.h"
#include "kdbsources.h"
#include "kdbstore.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnasnbuilder.h"
#include "keys/qrnx509.h"

namespace kdbtool {
namespace {

// ---------------------------------------------------------------------------
// Pairing

// One item to be written: a key with its certificate, a key alone (under a
// placeholder), or a certificate alone.
struct Planned {
  const SourceKey* key = nullptr;
  const SourceCert* cert = nullptr;
};

// Pairs each key with the first unused certificate of its public key, one
// from the key's own file first.
std::vector<Planned> plan(const Batch& batch) {
  std::vector<bool> used(batch.certs.size(), false);
  std::vector<Planned> items;
  for (const SourceKey& key : batch.keys) {
    Planned item{&key, nullptr};
    for (const bool sameFile : {true, false}) {
      for (size_t c = 0; c < batch.certs.size() && item.cert == nullptr; ++c) {
        const SourceCert& cert = batch.certs[c];
        if (used[c] || !cert.publicKey || (sameFile && cert.source != key.source)) continue;
        if (EVP_PKEY_eq(cert.publicKey.get(), key.key.get()) == 1) {
          item.cert = &cert;
          used[c] = true;
        }
      }
    }
    ERR_clear_error();
    items.push_back(item);
  }
  for (size_t c = 0; c < batch.certs.size(); ++c) {
    if (!used[c]) items.push_back({nullptr, &batch.certs[c]});
  }
  return items;
}

// ---------------------------------------------------------------------------
// Labels

// The last (most specific) commonName of the certificate's subject, UTF-8.
std::string commonNameOf(const QRNBuffer& certificate) {
  try {
    const QRNASNx509Certificate cert = QRNASNx509Certificate::decode(certificate);
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    int last = -1;
    for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
    if (last < 0) return {};
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
    std::string out;
    if (n > 0) out.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    ERR_clear_error();
    return out;
  } catch (const QRNException&) {
    ERR_clear_error();
    return {};
  }
}

// At most `max` UTF-8 characters of text.
std::string firstCharacters(const std::string& text, size_t max) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == max) {
      return text.substr(0, i);
    }
  }
  return text;
}

// X.509 upper bound of a commonName (characters).
constexpr size_t kMaxCommonName = 64;

// DER of the name CN=<label> (cut to the 64 characters X.509 allows).
QRNBuffer commonNameSubject(const std::string& label, const std::string& source) {
  const std::string cn = firstCharacters(label, kMaxCommonName);
  NamePtr name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn.data()),
                                          static_cast<int>(cn.size()), -1, 0) != 1) {
    ERR_clear_error();
    throw Failure{kExitFailed,
                  "the label " + quoted(label) +
                      " cannot name a placeholder certificate (it must be UTF-8 text)",
                  source};
  }
  const int n = i2d_X509_NAME(name.get(), nullptr);
  if (n <= 0) throw Failure{kExitFailed, "cannot encode the placeholder subject", source};
  QRNBuffer der(static_cast<size_t>(n));
  unsigned char* out = der.getValue();
  i2d_X509_NAME(name.get(), &out);
  return der;
}

std::string defaultLabel(const Planned& item) {
  const QRNBuffer spki =
      item.key ? item.key->spki
               : QRNASNx509Certificate::decode(item.cert->der).getSubjectPublicKeyInfoDER();
  return "key-" + describeSpki(spki).id.substr(0, 8);
}

std::string baseLabel(const Planned& item, const Options& o) {
  if (o.label) return *o.label;
  if (item.key && !item.key->friendlyName.empty()) return item.key->friendlyName;
  if (item.cert && !item.cert->friendlyName.empty()) return item.cert->friendlyName;
  if (item.cert) {
    std::string cn = commonNameOf(item.cert->der);
    if (!cn.empty()) return cn;
  }
  return defaultLabel(item);
}

// label, or label (2), label (3), … whichever is free first; taken grows.
std::string uniqueLabel(const std::string& label, std::set<std::string>& taken) {
  std::string candidate = label;
  for (unsigned n = 2; taken.count(candidate) != 0; ++n) {
    candidate = label + " (" + std::to_string(n) + ")";
  }
  taken.insert(candidate);
  return candidate;
}

}  // namespace

int runImport(const Options& o) {
  // Every source is read before the PIN is asked for: a mistyped name
  // costs no prompt.
  std::vector<QRNBuffer> contents;
  for (const std::string& source : o.sources) contents.push_back(readSource(source));

  // The PIN is proved before any source password is asked for; the file is
  // read again under its lock once the sources are parsed (no prompt while
  // the lock is held).
  std::unique_ptr<QRNDataStore> opened = openStore(o, false);

  SourcePassword password(o.sourcePassFile);
  Batch batch;
  for (size_t i = 0; i < o.sources.size(); ++i) {
    parseSource(o.sources[i], contents[i], password, batch);
    contents[i].clear();
  }
  const std::vector<Planned> items = plan(batch);
  if (items.empty()) throw Failure{kExitFailed, "the sources hold no key or certificate"};
  if (o.label && items.size() != 1) {
    throw Failure{kExitUsage, "--label names one item, but the sources give " +
                                  std::to_string(items.size()) +
                                  "; leave it out to label each from its file"};
  }

  std::vector<std::string> report;
  changeUnderLock(std::move(opened), [&](QRNDataStore& store) {
    std::set<std::string> taken;
    for (const QRNKeyCertItem& item : store.getKeyItems()) taken.insert(item.getLabel());
    for (const QRNCertItem& item : store.getCertItems()) taken.insert(item.getLabel());
    for (const QRNKeyCertReqItem& item : store.getCertReqItems()) taken.insert(item.getLabel());
    for (const Planned& item : items) {
      const std::string label = uniqueLabel(baseLabel(item, o), taken);
      if (item.key != nullptr) {
        QRNBuffer certificate;
        if (item.cert != nullptr) {
          certificate = item.cert->der;
        } else {
          try {
            certificate = qrnasnbuilder::buildPlaceholderCertificate(
                commonNameSubject(label, item.key->source), item.key->spki,
                item.key->privateKeyInfo);
          } catch (const QRNException& e) {
            ERR_clear_error();
            throw Failure{kExitFailed,
                          "no certificate for its key, and no placeholder can be made for it: " +
                              e.getMessage(),
                          item.key->source};
          }
        }
        report.push_back(describeCertificate("key", label, certificate) +
                         (item.cert ? "" : " (no certificate)"));
        store.addKeyItem(QRNKeyCertItem(item.key->privateKeyInfo, std::move(certificate), label));
      } else {
        report.push_back(describeCertificate("cert", label, item.cert->der));
        store.addCertItem(QRNCertItem(item.cert->der, label));
      }
    }
  });
  for (const std::string& line : report) std::printf("added %s\n", line.c_str());
  std::printf("imported %zu item%s into %s\n", items.size(), items.size() == 1 ? "" : "s",
              o.file.c_str());
  return kExitOk;
}

}  // namespace kdbtool
