// check (kdbcheck.h).
#include "kdbcheck.h"

#include <openssl/err.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/qrnexception.h"
#include "kdbdescribe.h"
#include "kdbstore.h"
#include "keydb/qrndatastore.h"
#include "keys/qrnkeyconversion.h"
#include "keys/qrnx509.h"

namespace kdbtool {
namespace {

// "what: the library's reason" when decode fails; empty when it passes.
std::string problemOf(const char* what, const std::function<void()>& decode) {
  // Only a QRNException becomes text; another exception passes through and ends the whole check.
  // Clearing OpenSSL's error queue keeps one item's failure from being reported by a later call.
  try {
    decode();
    return {};
  } catch (const QRNException& e) {
    ERR_clear_error();
    return std::string(what) + ": " + (e.getMessage().empty() ? "does not decode" : e.getMessage());
  }
}

// What the module decodes of a certificate: the X.509 structure and its
// public key.
std::string certificateProblem(const QRNBuffer& der) {
  return problemOf("certificate", [&] {
    QRNKRYUtility::convertPublicKey(
        QRNASNx509Certificate::decode(der).getSubjectPublicKeyInfoDER());
  });
}

std::string privateKeyProblem(const QRNBuffer& key) {
  return problemOf("private key", [&] { QRNKRYUtility::convertPrivateKey(key); });
}

// The first of the problems, or none.
std::string first(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

}  // namespace

int runCheck(const Options& o) {
  const std::unique_ptr<QRNDataStore> store = openStore(o, true);
  size_t good = 0;
  size_t bad = 0;
  auto report = [&](const char* kind, const std::string& label, const std::string& problem) {
    if (problem.empty()) {
      ++good;
      std::printf("ok %s %s\n", kind, quoted(label).c_str());
    } else {
      ++bad;
      std::printf("bad %s %s: %s\n", kind, quoted(label).c_str(), problem.c_str());
    }
  };
  for (const QRNKeyCertItem& item : store->getKeyItems()) {
    // Both checks run before first() chooses, since they are its arguments. The private key's
    // problem wins, and the certificate's shows only when the key converts, so an item with two
    // problems still gets one line and counts once.
    report("key", item.getLabel(),
           first(privateKeyProblem(item.getKey()), certificateProblem(item.getCertificate())));
  }
  for (const QRNCertItem& item : store->getCertItems()) {
    report("cert", item.getLabel(), certificateProblem(item.getCertificate()));
  }
  for (const QRNKeyCertReqItem& item : store->getCertReqItems()) {
    report(
        "request", item.getLabel(),
        first(problemOf(
                  "request",
                  [&] { QRNCertificationRequestInfo::decode(item.getCertificationRequestInfo()); }),
              privateKeyProblem(item.getPrivateKey())));
  }
  for (const QRNSecretKeyItem& item : store->getSecretKeyItems()) {
    // No decoder runs here: a value of at least one byte passes, whatever its key type.
    report("secret", item.getLabel(), item.getValue().isEmpty() ? "empty key value" : "");
  }
  for (const QRNDataItem& item : store->getDataItems()) report("data", item.getLabel(), "");
  // Three good items and one bad print "3 items loadable, 1 not" and give kExitFailed. A database
  // without items prints "0 items loadable, 0 not" and gives kExitOk.
  std::printf("%zu item%s loadable, %zu not\n", good, good == 1 ? "" : "s", bad);
  return bad == 0 ? kExitOk : kExitFailed;
}

}  // namespace kdbtool
