/*
 * Examines and changes token files from outside the module, by running kdbtool as a process or by
 * opening the file with QRNDataStore. The kdbtool calls go through kdbtoolWithPin, which supplies
 * the PIN in a temporary file; their exit status and text output are then turned into items,
 * certificates or test failures. Key, certificate and export files have fixed names in workDir(),
 * so calls sharing that directory must not overlap.
 */
#include "kdb_support.h"

#include <algorithm>
#include <regex>
#include <sstream>

#include "key_support.h"
#include "keydb/qrndatastore.h"

namespace qrntest {
namespace {

// kdbtool with the arguments and, after them, --pin-file and a PIN file
// holding pin; its exit status, and its output in output.
int kdbtoolWithPin(std::vector<std::string> args, const std::string& pin, std::string* output) {
  // The PIN file has to exist for the whole run of the tool, and it is removed whatever the exit
  // status is.
  const std::string pinFile = writePinFile(pin);
  args.push_back("--pin-file");
  args.push_back(pinFile);
  const int status = runKdbtool(args, output);
  removeFile(pinFile);
  return status;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const KdbItem& item) {
  return out << item.kind << " \"" << item.label << "\" " << item.id;
}

std::vector<KdbItem> kdbItems(const std::string& tokenFile, const std::string& pin) {
  std::string output;
  const int status = kdbtoolWithPin({"list", tokenFile}, pin, &output);
  EXPECT_EQ(status, 0) << "kdbtool list " << tokenFile << ":\n" << output;
  std::vector<KdbItem> result;
  std::istringstream in(output);
  std::string line;
  // The whole line must match. For example, key label="a" x id=0f gives kind key, label a and id
  // 0f. Lines that fit neither pattern are passed over without a failure.
  static const std::regex kLine(
      R"re(^(key|cert|request) label="([^"\\]*)" .* id=([0-9a-f]*|\?)$)re");
  // Secret-key and data items have no key identifier.
  static const std::regex kObjectLine(R"re(^(secret|data) label="([^"\\]*)"( .*)?$)re");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kLine)) {
      result.push_back({m[1], m[2], m[3]});
    } else if (std::regex_match(line, m, kObjectLine)) {
      result.push_back({m[1], m[2], "?"});
    }
  }
  // Sorting lets tests compare lists without depending on the order in which the tool prints them.
  // Duplicates are kept.
  std::sort(result.begin(), result.end());
  return result;
}

std::vector<std::string> kdbItemNames(const std::string& tokenFile, const std::string& pin) {
  std::vector<std::string> names;
  for (const KdbItem& item : kdbItems(tokenFile, pin))
    names.push_back(item.kind + " " + item.label);
  std::sort(names.begin(), names.end());
  return names;
}

void kdbImport(const std::string& tokenFile, const std::string& pin, const std::string& keyPem,
               const std::string& certPem, const std::string& label) {
  const std::string keyFile = workDir() + "/import.key";
  const std::string certFile = workDir() + "/import.crt";
  writeFile(keyFile, keyPem);
  writeFile(certFile, certPem);
  std::string output;
  const int status =
      kdbtoolWithPin({"import", tokenFile, keyFile, certFile, "--label", label}, pin, &output);
  // Both files go before the assertion, because a failing ASSERT_EQ returns at once and would
  // leave the key behind.
  removeFile(keyFile);
  removeFile(certFile);
  ASSERT_EQ(status, 0) << "kdbtool import:\n" << output;
}

Bytes kdbExportedCertificate(const std::string& tokenFile, const std::string& pin,
                             const std::string& label) {
  const std::string out = workDir() + "/exported.pem";
  // Removes any earlier export, so that a run that writes nothing cannot pass off an old
  // certificate as its own.
  removeFile(out);
  std::string output;
  const int status = kdbtoolWithPin({"export-cert", tokenFile, label, "--out", out}, pin, &output);
  EXPECT_EQ(status, 0) << "kdbtool export-cert " << label << ":\n" << output;
  const std::string pem = readFile(out).value_or("");
  removeFile(out);
  return certificateDerOfPem(pem);
}

::testing::AssertionResult kdbRefusesPlaceholderExport(const std::string& tokenFile,
                                                       const std::string& pin,
                                                       const std::string& label) {
  std::string output;
  const int status = kdbtoolWithPin({"export-cert", tokenFile, label}, pin, &output);
  // The exit status alone could come from another failure, so the output must also mention the
  // placeholder.
  if (status != 0 && output.find("placeholder") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "kdbtool export-cert " << label << " exited " << status << ":\n"
         << output;
}

// The first key item with the label decides. A missing label or an exception while opening or
// reading becomes a test failure with an empty result, so nothing derived from std::exception
// reaches the test.
Bytes storedCertificate(const std::string& tokenFile, const std::string& pin,
                        const std::string& label) {
  try {
    const auto store =
        QRNDataStore::open(tokenFile, QRNPasswordEncryptor(pin.data(), pin.size()), true);
    for (const QRNKeyCertItem& item : store->getKeyItems()) {
      if (item.getLabel() == label) {
        const auto bytes = item.getCertificate().get();
        // The bytes are copied out because the store is closed on return.
        return Bytes(bytes.begin(), bytes.end());
      }
    }
    ADD_FAILURE() << "no key item labelled " << label;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot open " << tokenFile << ": " << e.what();
  }
  return {};
}

bool isFreshLabel(const std::string& label) {
  static const std::regex kFresh("qrn-[0-9a-f]{16}");
  // regex_match covers the whole label, so extra characters or uppercase digits are refused:
  // qrn-0123456789abcdef passes, qrn-0123456789ABCDEF does not.
  return std::regex_match(label, kFresh);
}

}  // namespace qrntest
