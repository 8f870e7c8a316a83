// The token file as other programs see it: kdbtool (list, import,
// export-cert), run as a process of its own, and the data-store library.
// Each opens the file with the PIN given (kdbtool through a PIN file in
// workDir(), removed afterwards); a tool that fails fails the calling test.
#ifndef QRN_TESTS_MODULE_KDB_SUPPORT_H
#define QRN_TESTS_MODULE_KDB_SUPPORT_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "object_support.h"

namespace qrntest {

// One item of kdbtool list.
struct KdbItem {
  std::string kind;  // key, cert, request, secret, data
  std::string label;
  std::string id;  // the key identifier in hexadecimal; "?" when kdbtool has none
  bool operator<(const KdbItem& o) const {
    return std::tie(kind, label, id) < std::tie(o.kind, o.label, o.id);
  }
  bool operator==(const KdbItem& o) const = default;
};
// kind "label" id
std::ostream& operator<<(std::ostream& out, const KdbItem& item);

// kdbtool list: the items of the token file, sorted; fails the calling test
// when the tool does not open the file with pin. An item whose label kdbtool
// quotes with escapes is left out.
std::vector<KdbItem> kdbItems(const std::string& tokenFile, const std::string& pin);
// The same items as "<kind> <label>", sorted.
std::vector<std::string> kdbItemNames(const std::string& tokenFile, const std::string& pin);

// kdbtool import of a key and its certificate (PEM texts) as one item
// labelled label.
void kdbImport(const std::string& tokenFile, const std::string& pin, const std::string& keyPem,
               const std::string& certPem, const std::string& label);
// kdbtool export-cert: the DER certificate of the item labelled label;
// empty when the tool gives none.
Bytes kdbExportedCertificate(const std::string& tokenFile, const std::string& pin,
                             const std::string& label);
// kdbtool export-cert refuses the item labelled label because its
// certificate is a placeholder (kdbtool's own recognition of the mark).
::testing::AssertionResult kdbRefusesPlaceholderExport(const std::string& tokenFile,
                                                       const std::string& pin,
                                                       const std::string& label);

// The certificate stored with the key item labelled label, read with the
// data-store library (kdbtool does not hand out placeholders).
Bytes storedCertificate(const std::string& tokenFile, const std::string& pin,
                        const std::string& label);

// A label the module makes up for an item whose own label another item of
// the file holds: "qrn-" and 16 hexadecimal digits.
bool isFreshLabel(const std::string& label);

}  // namespace qrntest

#endif
