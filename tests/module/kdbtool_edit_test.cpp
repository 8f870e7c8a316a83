// kdbtool delete, rename and check on a token file this process's module
// holds open and writes: neither side loses the other's change, the module
// sees the tool's at its next call, and check tells an item the module
// cannot load. kdbtool runs as a process of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kdb_support.h"
#include "key_support.h"
#include "keydb/qrndatastore.h"
#include "module_fixture.h"
#include "object_support.h"

using namespace qrntest;

namespace {

struct WriteMode {
  const char* name;
  const char* tokenInfo;
};

void PrintTo(const WriteMode& m, std::ostream* os) { *os << m.name; }

class KdbtoolEditTest : public ObjectTest, public ::testing::WithParamInterface<WriteMode> {
 protected:
  int kdbtool(std::vector<std::string> args) {
    const std::string pinFile = writePinFile(kPin);
    args.insert(args.end(), {"--pin-file", pinFile});
    std::string output;
    const int status = runKdbtool(args, &output);
    removeFile(pinFile);
    EXPECT_EQ(status, 0) << "kdbtool " << args[0] << ":\n" << output;
    return status;
  }
  size_t countLabelled(const std::string& label) {
    return find(Attrs().text(CKA_LABEL, label)).handles.size();
  }
};

// Saved after every change, or only when the token closes: the tool's
// delete and rename land between the module's own writes either way.
INSTANTIATE_TEST_SUITE_P(Saves, KdbtoolEditTest,
                         ::testing::Values(WriteMode{"writeThrough",
                                                     "KDB=qrncmspkcs11.tok\nWriteThrough=true\n"},
                                           WriteMode{"atClose", "KDB=qrncmspkcs11.tok\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KdbtoolEditTest, DeleteAndRenameWhileTheModuleWritesLoseNothing) {
  startToken(GetParam().tokenInfo);
  loginUser();
  const std::string tokenFile = inHome("qrncmspkcs11.tok");
  const auto alpha = makeKey("EC", "alpha");
  const auto beta = makeKey("EC", "beta");
  kdbImport(tokenFile, kPin, alpha->keyPem, alpha->certPem, "alpha");
  kdbImport(tokenFile, kPin, beta->keyPem, beta->certPem, "beta");
  ASSERT_NE(mustCreate(certificateTemplate(makeCertificate("mine 1", "ca", 11), "mine-1")
                           .boolean(CKA_TOKEN, true)),
            0u);
  EXPECT_EQ(countLabelled("alpha"), 3u);  // certificate, public and private key

  kdbtool({"rename", tokenFile, "alpha", "alpha renamed"});
  kdbtool({"delete", tokenFile, "beta"});

  ASSERT_NE(mustCreate(certificateTemplate(makeCertificate("mine 2", "ca", 12), "mine-2")
                           .boolean(CKA_TOKEN, true)),
            0u);
  EXPECT_EQ(countLabelled("alpha renamed"), 3u);
  EXPECT_EQ(countLabelled("alpha"), 0u);
  EXPECT_EQ(countLabelled("beta"), 0u);
  EXPECT_EQ(countLabelled("mine-1"), 1u);

  restartModule();  // the module's last save
  const std::vector<std::string> want{"cert mine-1", "cert mine-2", "key alpha renamed"};
  EXPECT_EQ(kdbItemNames(tokenFile, kPin), want);
}

// An item whose key does not decode: check names it and fails; the good
// item is reported loadable.
TEST(KdbtoolCheckTest, ItemTheModuleCannotLoadIsReported) {
  const std::string path = workDir() + "/check.tok";
  removeFile(path);
  const QRNPasswordEncryptor password(QRNBuffer(std::string_view("check-pin")));
  const auto good = makeKey("EC", "good");
  {
    auto store = QRNDataStore::create(path, password, "check", QRNKdfParams{1024, 8, 1});
    store->commit();
  }
  kdbImport(path, "check-pin", good->keyPem, good->certPem, "good");
  {
    auto store = QRNDataStore::open(path, password, false);
    const QRNBuffer cert = store->getKeyItems()[0].getCertificate();
    store->addKeyItem(
        QRNKeyCertItem(QRNBuffer(std::string_view("not a PKCS#8 key")), cert, "damaged"));
    store->commit();
  }
  const std::string pinFile = writePinFile("check-pin");
  std::string output;
  EXPECT_EQ(runKdbtool({"check", path, "--pin-file", pinFile}, &output), 1) << output;
  EXPECT_NE(output.find("ok key \"good\""), std::string::npos) << output;
  EXPECT_NE(output.find("bad key \"damaged\": private key"), std::string::npos) << output;
  removeFile(pinFile);
}

}  // namespace
