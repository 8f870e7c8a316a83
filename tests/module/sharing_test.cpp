// One token file shared by several processes: what one process stores the
// others see (at their next call) and keep (at their own saves), a process
// that only reads writes nothing, concurrent writers lose nothing, handles of
// objects that survive a refresh stay, a file re-sealed under another PIN or
// replaced is never written over, and saves go through the lock file.
//
// The other processes are this executable started again (qrntestplatform.h),
// each running one of the child functions registered here: it loads the
// module and calls C_Initialize itself, is driven and reports over its
// standard input and output, and ends with status 0 when every step got the
// expected answer, otherwise with the failing step's number (and a line on
// stderr). What a child needs of its parent's (certificates, the case) comes
// as arguments. What the file holds is read by yet another process: kdbtool
// list.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "crypto_support.h"
#include "kdb_support.h"
#ifdef _WIN32
#include "base/qrnfile.h"  // the lock holder's lock
#endif

namespace qrntest {
namespace {

namespace fs = std::filesystem;

// Bound on every wait for another process; only a hang reaches it.
constexpr int kGuardMs = 60000;

const std::string kWriteThrough = "WriteThrough=true\n";
const std::string kAtClose = "WriteThrough=false\n";

Attrs tokenCertificate(const TestCertificate& cert, const std::string& label) {
  return certificateTemplate(cert, label).boolean(CKA_TOKEN, true);
}

// A certificate as a child's argument, and back: the child stores exactly
// the parent's bytes (making its own would also cost it the key again).
std::string certificateArg(const TestCertificate& cert) { return hexOf(cert.der); }
TestCertificate certificateOf(const std::string& arg) {
  return TestCertificate{hexBytes(arg), {}, {}, {}};
}

CK_RV generateEcPair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, const std::string& label,
                     CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  Attrs pub =
      Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, label).bytes(CKA_EC_PARAMS, p256Params());
  Attrs priv = Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, label).boolean(CKA_SIGN, true);
  CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  return f->C_GenerateKeyPair(s, &m, pub.data(), pub.count(), priv.data(), priv.count(), publicKey,
                              privateKey);
}

// What a test stores and the other process finds. Secret keys and data
// objects are items of their own on a modern slot only; a secret key may be
// created, or put on the token by C_UnwrapKey or C_DeriveKey.
enum class Kind { Certificate, SecretKey, DataObject, KeyPair, UnwrappedKey, DerivedKey };

std::string kindArg(Kind k) { return std::to_string(static_cast<int>(k)); }
Kind kindOf(const std::string& arg) { return static_cast<Kind>(std::stoi(arg)); }

bool isSecretKey(Kind kind) {
  return kind == Kind::SecretKey || kind == Kind::UnwrappedKey || kind == Kind::DerivedKey;
}
KeyOrigin originOf(Kind kind) {
  if (kind == Kind::UnwrappedKey) return KeyOrigin::Unwrapped;
  if (kind == Kind::DerivedKey) return KeyOrigin::Derived;
  return KeyOrigin::Created;
}

// The token-information line that stores kind.
std::string profileFor(Kind kind) {
  return isSecretKey(kind) || kind == Kind::DataObject ? "Profile=modern\n" : "";
}
// How kdbtool list names an item of kind.
std::string itemOf(Kind kind, const std::string& label) {
  switch (kind) {
    case Kind::SecretKey:
    case Kind::UnwrappedKey:
    case Kind::DerivedKey:
      return "secret " + label;
    case Kind::DataObject:
      return "data " + label;
    case Kind::KeyPair:
      return "key " + label;
    case Kind::Certificate:
      break;
  }
  return "cert " + label;
}

const std::string kApplication = "sharing test";
const Bytes kDataOid = {0x06, 0x03, 0x2A, 0x03, 0x05};

// The token object of kind (not KeyPair) whose CKA_VALUE is value: a
// certificate's DER, an AES key's bytes (readable; also its CKA_ID, which
// searches take for secret keys), a data object's bytes.
Attrs tokenObject(Kind kind, const Bytes& value, const std::string& label) {
  switch (kind) {
    case Kind::SecretKey:
    case Kind::UnwrappedKey:
    case Kind::DerivedKey:
      return secretKeyTemplate(label, value, CKK_AES)
          .bytes(CKA_ID, value)
          .boolean(CKA_TOKEN, true)
          .boolean(CKA_SENSITIVE, false)
          .boolean(CKA_EXTRACTABLE, true);
    case Kind::DataObject:
      return Attrs()
          .ulong(CKA_CLASS, CKO_DATA)
          .boolean(CKA_TOKEN, true)
          .text(CKA_LABEL, label)
          .text(CKA_APPLICATION, kApplication)
          .bytes(CKA_OBJECT_ID, kDataOid)
          .bytes(CKA_VALUE, value);
    case Kind::Certificate:
    case Kind::KeyPair:
      break;
  }
  return tokenCertificate(TestCertificate{value, {}, {}, {}}, label);
}

// A distinct value for an object of kind: a certificate made here (the
// child would otherwise make the RSA key again), 16 key bytes, data bytes.
Bytes valueFor(Kind kind, const std::string& name, unsigned seed) {
  if (isSecretKey(kind)) {
    Bytes key(16);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<CK_BYTE>(seed * 31 + i * 7 + 1);
    return key;
  }
  if (kind == Kind::DataObject) return bytesOf("data of " + name);
  return makeCertificate(name, "Sharing Issuer", seed).der;
}

// ---- the other process ------------------------------------------------------

// A child's side: the module, its pipes to the parent and its own session.
// A step that gets another answer than expected ends the process with the
// step's number.
class ChildSide {
 public:
  ChildSide() : f(p11()) {
    if (f == nullptr) fail(98, "the module does not load");
  }

  [[noreturn]] void fail(int step, const std::string& what) {
    std::fprintf(stderr, "child %ld, step %d: %s\n", processId(), step, what.c_str());
    quickExit(step);
  }
  void check(int step, const char* what, CK_RV expected, CK_RV actual) {
    if (actual != expected) {
      fail(step,
           std::string(what) + " answered " + rvName(actual) + " instead of " + rvName(expected));
    }
  }
  // Waits for the parent's word.
  void await(int step) {
    char c = 0;
    if (!readFromParent(&c, 1)) fail(step, "no word from the parent");
  }
  void tell(char c) {
    if (!writeToParent(&c, 1)) quickExit(99);
  }
  // What the parent's Child::send sent.
  Bytes receive(int step) {
    CK_BYTE n = 0;
    if (!readFromParent(&n, 1)) fail(step, "no length from the parent");
    Bytes bytes(n);
    if (n != 0 && !readFromParent(bytes.data(), n)) fail(step, "no bytes from the parent");
    return bytes;
  }

  // C_Initialize (with the token-information file tokenInfo of the home
  // directory, when given), the first slot, a read-write session, a login.
  void open(int step, const std::string& pin, const char* tokenInfo = nullptr) {
    if (tokenInfo != nullptr) setEnv("QRN_P11_TOKINFO", std::string(tokenInfo));
    check(step, "C_Initialize", CKR_OK, f->C_Initialize(nullptr));
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    check(step, "C_GetSlotList", CKR_OK, f->C_GetSlotList(CK_FALSE, slots, &count));
    if (count == 0) fail(step, "no slot");
    check(step, "C_OpenSession", CKR_OK,
          f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                           &session));
    std::string p = pin;
    check(step, "C_Login", CKR_OK, f->C_Login(session, CKU_USER, utf8(p), p.size()));
  }
  CK_OBJECT_HANDLE create(int step, Attrs attrs) {
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    check(step, "C_CreateObject", CKR_OK,
          f->C_CreateObject(session, attrs.data(), attrs.count(), &h));
    return h;
  }
  // The token object of kind (not KeyPair) of value, made the way its kind
  // says.
  CK_OBJECT_HANDLE make(int step, Kind kind, const Bytes& value, const std::string& label) {
    if (!isSecretKey(kind)) return create(step, tokenObject(kind, value, label));
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    check(step, originName(originOf(kind)), CKR_OK,
          makeAesKey(f, session, originOf(kind), value, tokenObject(kind, value, label), &h));
    return h;
  }
  // The one token object that matches attrs.
  CK_OBJECT_HANDLE one(int step, Attrs attrs) {
    attrs.boolean(CKA_TOKEN, true);
    check(step, "C_FindObjectsInit", CKR_OK,
          f->C_FindObjectsInit(session, attrs.data(), attrs.count()));
    CK_OBJECT_HANDLE found[4];
    CK_ULONG n = 0;
    check(step, "C_FindObjects", CKR_OK, f->C_FindObjects(session, found, 4, &n));
    check(step, "C_FindObjectsFinal", CKR_OK, f->C_FindObjectsFinal(session));
    if (n != 1) fail(step, std::to_string(n) + " objects found instead of one");
    return found[0];
  }
  CK_OBJECT_HANDLE labelled(int step, const std::string& label) {
    return one(step, Attrs().text(CKA_LABEL, label));
  }
  void rename(int step, CK_OBJECT_HANDLE h, const std::string& label) {
    Attrs a = Attrs().text(CKA_LABEL, label);
    check(step, "C_SetAttributeValue", CKR_OK,
          f->C_SetAttributeValue(session, h, a.data(), a.count()));
  }
  void destroy(int step, CK_OBJECT_HANDLE h) {
    check(step, "C_DestroyObject", CKR_OK, f->C_DestroyObject(session, h));
  }
  void finalize(int step) { check(step, "C_Finalize", CKR_OK, f->C_Finalize(nullptr)); }

  CK_FUNCTION_LIST* f;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// A child function's frame around body: status 0 when body comes to its
// end, 97 when it throws.
int runSide(const std::function<void(ChildSide&)>& body) {
  ChildSide side;
  try {
    body(side);
  } catch (...) {
    return 97;
  }
  return 0;
}

// The parent's side of one child: the child function name with args. A
// child still running at destruction is killed.
class Child {
 public:
  explicit Child(const std::string& name, const std::vector<std::string>& args = {})
      : process_(name, args) {
    if (!process_.started())
      ADD_FAILURE() << "cannot start child " << name << ": " << process_.error();
  }

  void go() {
    const char c = 'g';
    if (!process_.send(&c, 1)) ADD_FAILURE() << "cannot signal child " << process_.id();
  }
  // bytes (at most 255) after their length in one byte.
  void send(const Bytes& bytes) {
    Bytes framed{static_cast<CK_BYTE>(bytes.size())};
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    if (bytes.size() > 255 || !process_.send(framed.data(), framed.size()))
      ADD_FAILURE() << "cannot send to child " << process_.id();
  }
  // The child's next word: a byte, ChildProcess::kEnd or kTimedOut.
  int heard() { return process_.receiveByte(kGuardMs); }

  // Waits for the child's end (its pipe closes); kills one that does not
  // come to it within the guard.
  ::testing::AssertionResult ended() {
    if (!process_.started()) return ::testing::AssertionFailure() << "no child";
    int r = 0;
    while ((r = process_.receiveByte(kGuardMs)) >= 0) {
    }
    if (r == ChildProcess::kTimedOut) {
      process_.kill();
      process_.wait();
      return ::testing::AssertionFailure() << "child " << process_.id() << " hung; killed";
    }
    const ChildProcess::Exit exit = process_.wait();
    if (!exit.killed && exit.status == 0) return ::testing::AssertionSuccess();
    if (!exit.killed && exit.status > 0) {
      return ::testing::AssertionFailure() << "child failed at step " << exit.status;
    }
    return ::testing::AssertionFailure()
           << "child ended with status " << exit.status << (exit.killed ? " (killed)" : "");
  }
  ::testing::AssertionResult killed() {
    if (!process_.started()) return ::testing::AssertionFailure() << "no child";
    process_.kill();
    const ChildProcess::Exit exit = process_.wait();
    if (exit.killed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child ended by itself, status " << exit.status;
  }

 private:
  ChildProcess process_;
};

// ---- the fixture -------------------------------------------------------------

class SharingTest : public ObjectTest {
 public:
  // For the child functions.
  using ObjectTest::kPin;

 protected:
  // The token-information file of the home directory (when tokenInfo is
  // not empty) and a token file with kPin.
  void prepare(const std::string& tokenInfo = "") {
    if (!tokenInfo.empty()) writeTokenInfo(tokenInfo);
    createTokenFile(tokenFile_, "Sharing", kPin);
  }

  // C_Initialize, a read-write session on the first slot and a user login.
  void start() {
    initialize();
    const auto ids = slotList();
    ASSERT_FALSE(ids.empty());
    slot = ids[0];
    rw = openSession(slot);
    ASSERT_NE(rw, 0u);
    loginUser();
  }
  void finalize() { EXPECT_RV(CKR_OK, f->C_Finalize(nullptr)); }

  std::string fileBytes() { return readFile(tokenFile_).value_or(""); }

  // kdbtool list: "<kind> <label>" per item, sorted; fails the test when the
  // tool cannot open the file with pin.
  std::vector<std::string> fileItems(const std::string& pin = kPin) {
    return kdbItemNames(tokenFile_, pin);
  }

  std::vector<CK_OBJECT_HANDLE> withLabel(const std::string& l, CK_SESSION_HANDLE s = 0) {
    return handlesOf(Attrs().boolean(CKA_TOKEN, true).text(CKA_LABEL, l), s);
  }
  // The one token object labelled l, or 0.
  CK_OBJECT_HANDLE labelled(const std::string& l, CK_SESSION_HANDLE s = 0) {
    const auto found = withLabel(l, s);
    EXPECT_EQ(found.size(), 1u) << "token objects labelled " << l;
    return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
  }
  // The labels of the token objects, sorted.
  std::vector<std::string> moduleLabels() {
    std::vector<std::string> labels;
    for (CK_OBJECT_HANDLE h : tokenObjects()) labels.push_back(label(h));
    std::sort(labels.begin(), labels.end());
    return labels;
  }

  std::string tokenFile_ = inHome("qrncmspkcs11.tok");
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- a process that only reads ------------------------------------------------

struct HolderCase {
  const char* name;
  Kind added;         // what the other process stores
  bool writeThrough;  // of the other process; a SecretKey row needs it
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HolderTest : public SharingTest, public ::testing::WithParamInterface<HolderCase> {};

// The secret key's use in two processes: CKM_AES_CBC_PAD with this IV.
const Bytes kIv(16, 0x24);
const Bytes kPlain = bytesOf("encrypted in one process, decrypted in another");

CK_RV cbcPad(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, bool encrypt,
             const Bytes& in, Bytes& out) {
  Bytes iv = kIv;
  CK_MECHANISM m{CKM_AES_CBC_PAD, iv.data(), static_cast<CK_ULONG>(iv.size())};
  CK_RV rv = encrypt ? f->C_EncryptInit(s, &m, key) : f->C_DecryptInit(s, &m, key);
  if (rv != CKR_OK) return rv;
  Bytes input = in;
  out.assign(input.size() + 16, 0);
  CK_ULONG n = out.size();
  rv = encrypt ? f->C_Encrypt(s, input.data(), input.size(), out.data(), &n)
               : f->C_Decrypt(s, input.data(), input.size(), out.data(), &n);
  out.resize(rv == CKR_OK ? n : 0);
  return rv;
}

// Adds an object of the kind args[0] (an EC key pair, or the object of
// value args[1]) under the label "added". A secret key then decrypts what
// the parent encrypted with it.
int adderChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& b) {
    const Kind kind = kindOf(args.at(0));
    b.await(1);
    b.open(2, SharingTest::kPin, "tokeninfo-adder");
    if (kind == Kind::KeyPair) {
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      b.check(3, "C_GenerateKeyPair", CKR_OK, generateEcPair(b.f, b.session, "added", &pub, &priv));
    } else {
      const CK_OBJECT_HANDLE h = b.make(3, kind, hexBytes(args.at(1)), "added");
      if (isSecretKey(kind)) {
        b.tell('c');
        Bytes plain;
        b.check(5, "C_Decrypt", CKR_OK, cbcPad(b.f, b.session, h, false, b.receive(5), plain));
        if (plain != kPlain) b.fail(6, "the parent's ciphertext decrypts to other bytes");
      }
    }
    b.finalize(4);
  });
}
const ChildRegistration kAdderChild("sharing-adder", &adderChild);

// A process that logged in before another one added an object finds it once
// the other is done, still holds its own objects under their handles, and
// writes nothing at its close: the file keeps the other process's bytes.
TEST_P(HolderTest, SeesWhatAnotherAddedAndWritesNothingAtItsClose) {
  const HolderCase& c = GetParam();
  prepare(profileFor(c.added));
  writeFile(inHome("tokeninfo-adder"),
            profileFor(c.added) + (c.writeThrough ? kWriteThrough : kAtClose));
  const TestCertificate held = makeCertificate("Held", "Sharing Issuer", 1);
  const Bytes added = c.added == Kind::KeyPair ? Bytes{} : valueFor(c.added, "Added", 2);
  start();
  mustCreate(tokenCertificate(held, "held"));
  finalize();

  Child adder("sharing-adder", {kindArg(c.added), hexOf(added)});
  start();
  const CK_OBJECT_HANDLE heldHandle = labelled("held");
  EXPECT_TRUE(withLabel("added").empty());
  adder.go();
  if (isSecretKey(c.added)) {
    // Taken in at this call, while the other process still has it open.
    ASSERT_TRUE(c.writeThrough);
    ASSERT_EQ(adder.heard(), 'c');
    const CK_OBJECT_HANDLE key = labelled("added");
    ASSERT_NE(key, CK_INVALID_HANDLE);
    EXPECT_EQ(ulongValue(key, CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(ulongValue(key, CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(value(key, CKA_VALUE), added);
    EXPECT_FALSE(boolValue(key, CKA_SENSITIVE));
    EXPECT_TRUE(boolValue(key, CKA_PRIVATE));
    Bytes cipher;
    ASSERT_RV(CKR_OK, cbcPad(f, rw, key, true, kPlain, cipher));
    EXPECT_NE(cipher, kPlain);
    adder.send(cipher);
  }
  ASSERT_TRUE(adder.ended());
  const std::string written = fileBytes();

  const auto found = withLabel("added");
  if (c.added == Kind::DataObject) {
    ASSERT_EQ(found.size(), 1u) << "the data object, seen here";
    EXPECT_EQ(ulongValue(found[0], CKA_CLASS), CKO_DATA);
    EXPECT_FALSE(boolValue(found[0], CKA_PRIVATE));
    EXPECT_EQ(value(found[0], CKA_APPLICATION), bytesOf(kApplication));
    EXPECT_EQ(value(found[0], CKA_OBJECT_ID), kDataOid);
    EXPECT_EQ(value(found[0], CKA_VALUE), added);
  } else if (isSecretKey(c.added)) {
    EXPECT_EQ(found.size(), 1u) << "the secret key, still seen here";
  } else if (c.added == Kind::KeyPair) {
    ASSERT_EQ(found.size(), 2u) << "the generated pair, seen here";
    CK_OBJECT_HANDLE pub = found[0], priv = found[1];
    if (ulongValue(pub, CKA_CLASS) != CKO_PUBLIC_KEY) std::swap(pub, priv);
    ASSERT_EQ(ulongValue(pub, CKA_CLASS), CKO_PUBLIC_KEY);
    ASSERT_EQ(ulongValue(priv, CKA_CLASS), CKO_PRIVATE_KEY);
    // The key taken in is the other process's: it signs, its public half verifies.
    const Bytes data = bytesOf("signed by a key another process made");
    CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
    ASSERT_RV(CKR_OK, f->C_SignInit(rw, &m, priv));
    Bytes in = data, sig(256);
    CK_ULONG n = sig.size();
    ASSERT_RV(CKR_OK, f->C_Sign(rw, in.data(), in.size(), sig.data(), &n));
    sig.resize(n);
    const Pkey key = ecPublicKey(p256Params(), value(pub, CKA_EC_POINT));
    ASSERT_TRUE(key);
    EXPECT_TRUE(opensslVerifies(key.get(), "SHA256", data, rsToDer(sig)));
  } else {
    ASSERT_EQ(found.size(), 1u) << "the certificate, seen here";
    EXPECT_EQ(value(found[0], CKA_VALUE), added);
  }
  EXPECT_EQ(label(heldHandle), "held") << "an object this process held keeps its handle";

  EXPECT_RV(CKR_OK, f->C_Logout(rw));
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  finalize();
  EXPECT_TRUE(fileBytes() == written) << "a process that changed nothing wrote the file";
  EXPECT_EQ(fileItems(), sorted({"cert held", itemOf(c.added, "added")}));
}

INSTANTIATE_TEST_SUITE_P(
    Additions, HolderTest,
    ::testing::Values(HolderCase{"GeneratedPairWrittenThrough", Kind::KeyPair, true},
                      HolderCase{"CertificateWrittenAtClose", Kind::Certificate, false},
                      HolderCase{"SecretKeyWrittenThrough", Kind::SecretKey, true},
                      HolderCase{"UnwrappedKeyWrittenThrough", Kind::UnwrappedKey, true},
                      HolderCase{"DerivedKeyWrittenThrough", Kind::DerivedKey, true},
                      HolderCase{"DataObjectWrittenAtClose", Kind::DataObject, false},
                      HolderCase{"DataObjectWrittenThrough", Kind::DataObject, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writers at the same time -------------------------------------------------

struct WritersCase {
  const char* name;
  int processes;
  bool writeThrough;
  Kind kind = Kind::Certificate;  // what each writer stores
};

void PrintTo(const WritersCase& c, std::ostream* os) { *os << c.name; }

class WritersTest : public SharingTest, public ::testing::WithParamInterface<WritersCase> {};

std::string writerLabel(int i, const std::string& what) {
  return "w" + std::to_string(i) + "-" + what;
}

// Writer args[0] creates the objects of kind args[4] with the values
// args[1..3], renames the first and destroys the second.
int writerChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& w) {
    const int i = std::stoi(args.at(0));
    const Kind kind = kindOf(args.at(4));
    w.open(1, SharingTest::kPin);
    w.tell('r');
    w.await(2);
    CK_OBJECT_HANDLE h[3];
    for (int k = 0; k < 3; ++k) {
      h[k] = w.make(3 + k, kind, hexBytes(args.at(1 + static_cast<size_t>(k))),
                    writerLabel(i, std::to_string(k)));
    }
    w.rename(6, h[0], writerLabel(i, "renamed"));
    w.destroy(7, h[1]);
    w.finalize(8);
  });
}
const ChildRegistration kWriterChild("sharing-writer", &writerChild);

// Processes that start together each create three certificates, rename the
// first and destroy the second; their saves interleave (each change, or the
// closes). Every certificate a process was told is stored is in the file
// under its last label and with its own value; no destroyed one comes back.
TEST_P(WritersTest, LoseNothingStoredAndRestoreNothingDestroyed) {
  const WritersCase& c = GetParam();
  prepare(profileFor(c.kind) + (c.writeThrough ? kWriteThrough : kAtClose));
  // Made here and given to the children as arguments.
  std::vector<std::vector<Bytes>> values(static_cast<size_t>(c.processes));
  for (int i = 0; i < c.processes; ++i) {
    for (int k = 0; k < 3; ++k) {
      values[static_cast<size_t>(i)].push_back(
          valueFor(c.kind, "Writer " + std::to_string(i) + "." + std::to_string(k),
                   static_cast<unsigned>(3 * i + k)));
    }
  }

  std::vector<std::unique_ptr<Child>> writers;
  for (int i = 0; i < c.processes; ++i) {
    std::vector<std::string> args{std::to_string(i)};
    for (const Bytes& v : values[static_cast<size_t>(i)]) args.push_back(hexOf(v));
    args.push_back(kindArg(c.kind));
    writers.push_back(std::make_unique<Child>("sharing-writer", args));
  }
  for (auto& w : writers) ASSERT_EQ(w->heard(), 'r');
  for (auto& w : writers) w->go();
  for (auto& w : writers) EXPECT_TRUE(w->ended());

  std::vector<std::string> expected;
  for (int i = 0; i < c.processes; ++i) {
    expected.push_back(itemOf(c.kind, writerLabel(i, "renamed")));
    expected.push_back(itemOf(c.kind, writerLabel(i, "2")));
  }
  EXPECT_EQ(fileItems(), sorted(expected));

  start();
  EXPECT_EQ(tokenObjects().size(), expected.size());
  for (int i = 0; i < c.processes; ++i) {
    const auto& mine = values[static_cast<size_t>(i)];
    EXPECT_EQ(value(labelled(writerLabel(i, "renamed")), CKA_VALUE), mine[0]) << "writer " << i;
    EXPECT_EQ(value(labelled(writerLabel(i, "2")), CKA_VALUE), mine[2]) << "writer " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, WritersTest,
    ::testing::Values(WritersCase{"TwoWritingThrough", 2, true},
                      WritersCase{"TwoWritingAtClose", 2, false},
                      WritersCase{"FourWritingThrough", 4, true},
                      WritersCase{"FourWritingAtClose", 4, false},
                      WritersCase{"SecretKeysTwoWritingThrough", 2, true, Kind::SecretKey},
                      WritersCase{"SecretKeysFourWritingAtClose", 4, false, Kind::SecretKey},
                      WritersCase{"UnwrappedKeysTwoWritingThrough", 2, true, Kind::UnwrappedKey},
                      WritersCase{"UnwrappedKeysFourWritingAtClose", 4, false, Kind::UnwrappedKey},
                      WritersCase{"DerivedKeysTwoWritingThrough", 2, true, Kind::DerivedKey},
                      WritersCase{"DerivedKeysFourWritingAtClose", 4, false, Kind::DerivedKey},
                      WritersCase{"DataObjectsTwoWritingThrough", 2, true, Kind::DataObject},
                      WritersCase{"DataObjectsFourWritingAtClose", 4, false, Kind::DataObject}),
    [](const auto& info) { return std::string(info.param.name); });

// Destroys "old-0" to "old-4", one at a time.
int destroyerChild(const std::vector<std::string>&) {
  return runSide([](ChildSide& d) {
    d.open(1, SharingTest::kPin);
    CK_OBJECT_HANDLE h[5];
    for (int i = 0; i < 5; ++i) h[i] = d.labelled(2, "old-" + std::to_string(i));
    d.tell('r');
    d.await(3);
    for (int i = 0; i < 5; ++i) d.destroy(4, h[i]);
    d.finalize(5);
  });
}
const ChildRegistration kDestroyerChild("sharing-destroyer", &destroyerChild);

// Creates the certificates args as "new-<i>".
int newAdderChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& a) {
    a.open(1, SharingTest::kPin);
    a.tell('r');
    a.await(3);
    for (size_t i = 0; i < args.size(); ++i) {
      a.create(4, tokenCertificate(certificateOf(args[i]), "new-" + std::to_string(i)));
    }
    a.finalize(5);
  });
}
const ChildRegistration kNewAdderChild("sharing-new-adder", &newAdderChild);

// Of ten stored certificates one process destroys five, one at a time,
// while another adds five: exactly the five untouched and the five new ones
// remain.
TEST_F(SharingTest, FiveDestroyedWhileFiveAddedLeavesTheRightTen) {
  prepare(kWriteThrough);
  std::vector<TestCertificate> old, fresh;
  for (unsigned i = 0; i < 10; ++i) {
    old.push_back(makeCertificate("Old " + std::to_string(i), "Sharing Issuer", i));
  }
  for (unsigned i = 0; i < 5; ++i) {
    fresh.push_back(makeCertificate("New " + std::to_string(i), "Sharing Issuer", 20 + i));
  }
  start();
  for (size_t i = 0; i < old.size(); ++i) {
    mustCreate(tokenCertificate(old[i], "old-" + std::to_string(i)));
  }
  finalize();

  Child destroyer("sharing-destroyer");
  std::vector<std::string> freshArgs;
  for (const TestCertificate& cert : fresh) freshArgs.push_back(certificateArg(cert));
  Child adder("sharing-new-adder", freshArgs);
  ASSERT_EQ(destroyer.heard(), 'r');
  ASSERT_EQ(adder.heard(), 'r');
  destroyer.go();
  adder.go();
  EXPECT_TRUE(destroyer.ended());
  EXPECT_TRUE(adder.ended());

  std::vector<std::string> expected;
  for (int i = 5; i < 10; ++i) expected.push_back("cert old-" + std::to_string(i));
  for (int i = 0; i < 5; ++i) expected.push_back("cert new-" + std::to_string(i));
  EXPECT_EQ(fileItems(), sorted(expected));
  start();
  EXPECT_EQ(tokenObjects().size(), 10u);
  for (size_t i = 5; i < old.size(); ++i) {
    EXPECT_EQ(value(labelled("old-" + std::to_string(i)), CKA_VALUE), old[i].der);
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(value(labelled("new-" + std::to_string(i)), CKA_VALUE), fresh[i].der);
  }
}

// ---- two processes changing one item --------------------------------------------

enum class Change { Rename, Destroy };

struct ConflictCase {
  const char* name;
  bool ourWriteThrough;
  Change ours;           // made here first
  Change theirs;         // then by the other process, written through
  const char* seenHere;  // the shared object's label here afterwards; null: its handle is invalid
  std::vector<std::string> stored;  // the file's items after this process's close
  Kind kind = Kind::Certificate;    // of the shared object
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictTest : public SharingTest, public ::testing::WithParamInterface<ConflictCase> {};

const Bytes kTheirValue = bytesOf("their value");

// Renames (args[0] "rename") or destroys the object of value args[1],
// written through; a data object renamed gets their value too.
int conflictChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& o) {
    o.await(1);
    o.open(2, SharingTest::kPin, "tokeninfo-other");
    // By value: a change written through here may have renamed it already.
    const CK_ATTRIBUTE_TYPE by = isSecretKey(kindOf(args.at(2))) ? CKA_ID : CKA_VALUE;
    const CK_OBJECT_HANDLE h = o.one(3, Attrs().bytes(by, hexBytes(args.at(1))));
    if (args.at(0) == "rename") {
      o.rename(4, h, "theirs");
      if (kindOf(args.at(2)) == Kind::DataObject) {
        Attrs v = Attrs().bytes(CKA_VALUE, kTheirValue);
        o.check(6, "C_SetAttributeValue", CKR_OK,
                o.f->C_SetAttributeValue(o.session, h, v.data(), v.count()));
      }
    } else {
      o.destroy(4, h);
    }
    o.finalize(5);
  });
}
const ChildRegistration kConflictChild("sharing-conflict", &conflictChild);

// A certificate changed here and by another process: the later save wins,
// an item destroyed by either stays destroyed, and an object nobody touched
// stays as it was.
TEST_P(ConflictTest, LaterSaveWinsAndDestroyedStaysDestroyed) {
  const ConflictCase& c = GetParam();
  prepare(profileFor(c.kind) + (c.ourWriteThrough ? kWriteThrough : kAtClose));
  writeFile(inHome("tokeninfo-other"), profileFor(c.kind) + kWriteThrough);
  const Bytes shared = valueFor(c.kind, "Shared", 1);
  const TestCertificate bystander = makeCertificate("Bystander", "Sharing Issuer", 2);
  start();
  if (isSecretKey(c.kind)) {
    CK_OBJECT_HANDLE made = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, makeAesKey(f, rw, originOf(c.kind), shared,
                                 tokenObject(c.kind, shared, "shared"), &made))
        << originName(originOf(c.kind));
  } else {
    mustCreate(tokenObject(c.kind, shared, "shared"));
  }
  mustCreate(tokenCertificate(bystander, "bystander"));
  finalize();

  Child other("sharing-conflict",
              {c.theirs == Change::Rename ? "rename" : "destroy", hexOf(shared), kindArg(c.kind)});
  start();
  const CK_OBJECT_HANDLE mine = labelled("shared");
  const CK_OBJECT_HANDLE untouched = labelled("bystander");
  if (c.ours == Change::Rename) {
    EXPECT_RV(CKR_OK, set(mine, Attrs().text(CKA_LABEL, "ours")));
  } else {
    EXPECT_RV(CKR_OK, destroy(mine));
  }
  other.go();
  ASSERT_TRUE(other.ended());

  if (c.seenHere != nullptr) {
    EXPECT_EQ(label(mine), c.seenHere) << "the shared object keeps its handle";
    if (c.kind == Kind::DataObject && std::string(c.seenHere) == "theirs") {
      EXPECT_EQ(value(mine, CKA_VALUE), kTheirValue) << "their new value, seen here";
    }
  } else {
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(mine, CKA_LABEL).rv);
  }
  EXPECT_EQ(label(untouched), "bystander");
  std::vector<std::string> labelsHere;
  for (const std::string& item : c.stored) labelsHere.push_back(item.substr(item.find(' ') + 1));
  EXPECT_EQ(moduleLabels(), sorted(labelsHere)) << "the token objects here";
  finalize();
  EXPECT_EQ(fileItems(), sorted(c.stored));
}

INSTANTIATE_TEST_SUITE_P(Conflicts, ConflictTest,
                         ::testing::Values(ConflictCase{"OurLaterRenameWins",
                                                        false,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "ours",
                                                        {"cert bystander", "cert ours"}},
                                           ConflictCase{"TheirLaterRenameWins",
                                                        true,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "theirs",
                                                        {"cert bystander", "cert theirs"}},
                                           ConflictCase{"DestroyedThereStaysDestroyed",
                                                        false,
                                                        Change::Rename,
                                                        Change::Destroy,
                                                        nullptr,
                                                        {"cert bystander"}},
                                           ConflictCase{"DestroyedThereAfterOurSavedRename",
                                                        true,
                                                        Change::Rename,
                                                        Change::Destroy,
                                                        nullptr,
                                                        {"cert bystander"}},
                                           ConflictCase{"DestroyedHereStaysDestroyed",
                                                        false,
                                                        Change::Destroy,
                                                        Change::Rename,
                                                        nullptr,
                                                        {"cert bystander"}},
                                           ConflictCase{"SecretKeyOurLaterRenameWins",
                                                        false,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "ours",
                                                        {"cert bystander", "secret ours"},
                                                        Kind::SecretKey},
                                           ConflictCase{"SecretKeyTheirLaterRenameWins",
                                                        true,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "theirs",
                                                        {"cert bystander", "secret theirs"},
                                                        Kind::SecretKey},
                                           ConflictCase{"SecretKeyDestroyedThereStaysDestroyed",
                                                        false,
                                                        Change::Rename,
                                                        Change::Destroy,
                                                        nullptr,
                                                        {"cert bystander"},
                                                        Kind::SecretKey},
                                           ConflictCase{"UnwrappedKeyTheirLaterRenameWins",
                                                        true,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "theirs",
                                                        {"cert bystander", "secret theirs"},
                                                        Kind::UnwrappedKey},
                                           ConflictCase{"DerivedKeyDestroyedThereStaysDestroyed",
                                                        false,
                                                        Change::Rename,
                                                        Change::Destroy,
                                                        nullptr,
                                                        {"cert bystander"},
                                                        Kind::DerivedKey},
                                           ConflictCase{"DataObjectTheirLaterChangeWins",
                                                        true,
                                                        Change::Rename,
                                                        Change::Rename,
                                                        "theirs",
                                                        {"cert bystander", "data theirs"},
                                                        Kind::DataObject},
                                           ConflictCase{
                                               "DataObjectDestroyedThereAfterOurSavedRename",
                                               true,
                                               Change::Rename,
                                               Change::Destroy,
                                               nullptr,
                                               {"cert bystander"},
                                               Kind::DataObject},
                                           ConflictCase{"DataObjectDestroyedHereStaysDestroyed",
                                                        false,
                                                        Change::Destroy,
                                                        Change::Rename,
                                                        nullptr,
                                                        {"cert bystander"},
                                                        Kind::DataObject}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- one label, two processes ------------------------------------------------------

class SameLabelTest : public SharingTest, public ::testing::WithParamInterface<bool> {};

// Creates the certificate args[0] labelled "same", written through.
int sameLabelChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& o) {
    o.await(1);
    o.open(2, SharingTest::kPin, "tokeninfo-other");
    o.create(3, tokenCertificate(certificateOf(args.at(0)), "same"));
    o.finalize(4);
  });
}
const ChildRegistration kSameLabelChild("sharing-same-label", &sameLabelChild);

// Two processes each store a certificate under one label: both are kept.
// The one stored first keeps the label: a save does not relabel an item
// another process committed and this one never touched. The other is
// written under a fresh label of its own, which a written-through object
// here takes at once.
TEST_P(SameLabelTest, SecondSaveUnderATakenLabelKeepsBoth) {
  const bool writeThrough = GetParam();
  prepare(writeThrough ? kWriteThrough : kAtClose);
  writeFile(inHome("tokeninfo-other"), kWriteThrough);
  const TestCertificate theirs = makeCertificate("Theirs", "Sharing Issuer", 1);
  const TestCertificate ours = makeCertificate("Ours", "Sharing Issuer", 2);
  Child other("sharing-same-label", {certificateArg(theirs)});
  start();
  // Without write-through ours waits in memory while theirs is saved.
  if (!writeThrough) mustCreate(tokenCertificate(ours, "same"));
  other.go();
  ASSERT_TRUE(other.ended());
  if (writeThrough) mustCreate(tokenCertificate(ours, "same"));
  const auto here = handlesOf(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, ours.der));
  ASSERT_EQ(here.size(), 1u);
  const std::string labelHere = label(here[0]);
  auto whose = [&](CK_OBJECT_HANDLE h) {
    const Bytes v = value(h, CKA_VALUE);
    return std::string(v == theirs.der ? "theirs" : v == ours.der ? "ours" : "neither");
  };
  if (writeThrough) {
    EXPECT_EQ(whose(labelled("same")), "theirs");
  }
  finalize();

  const auto listed = fileItems();
  ASSERT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
  EXPECT_EQ(listed[1], "cert same");
  const std::string fresh = listed[0].substr(listed[0].find(' ') + 1);
  EXPECT_TRUE(isFreshLabel(fresh)) << fresh;
  if (writeThrough) {
    EXPECT_EQ(labelHere, fresh) << "the object took the label it was written under";
  }
  start();
  EXPECT_EQ(whose(labelled("same")), "theirs") << "the certificate stored first keeps its label";
  EXPECT_EQ(whose(labelled(fresh)), "ours");
}

INSTANTIATE_TEST_SUITE_P(WriteThrough, SameLabelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// ---- refresh: handles and started operations -------------------------------------

// Adds the certificate args[0] as "y", renames "z", destroys "x" and the
// private key "k".
int refresherChild(const std::vector<std::string>& args) {
  return runSide([&](ChildSide& o) {
    o.await(1);
    o.open(2, SharingTest::kPin);
    const CK_OBJECT_HANDLE hx = o.labelled(3, "x");
    const CK_OBJECT_HANDLE hz = o.labelled(4, "z");
    // The private key alone: its public half stays.
    const CK_OBJECT_HANDLE hk =
        o.one(5, Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "k"));
    o.create(6, tokenCertificate(certificateOf(args.at(0)), "y"));
    o.rename(7, hz, "z-renamed");
    o.destroy(8, hx);
    o.destroy(9, hk);
    o.finalize(10);
  });
}
const ChildRegistration kRefresherChild("sharing-refresher", &refresherChild);

// Another process adds Y, renames Z and destroys X and the private key K
// while this process holds their handles and has a signature with K
// started: X and K answer CKR_OBJECT_HANDLE_INVALID, Z keeps its handle
// with the new label, Y has a handle of its own, K's public key keeps its
// handle, and the started signature still completes with K.
TEST_F(SharingTest, RefreshKeepsHandlesOfSurvivorsAndTheStartedOperation) {
  prepare(kWriteThrough);
  const TestCertificate x = makeCertificate("X", "Sharing Issuer", 1);
  const TestCertificate y = makeCertificate("Y", "Sharing Issuer", 2);
  const TestCertificate z = makeCertificate("Z", "Sharing Issuer", 3);
  start();
  mustCreate(tokenCertificate(x, "x"));
  mustCreate(tokenCertificate(z, "z"));
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_RV(CKR_OK, generateEcPair(f, rw, "k", &pub, &priv));
  finalize();

  Child other("sharing-refresher", {certificateArg(y)});

  start();
  CK_ULONG count = 0;
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> mechanisms(count);
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, mechanisms.data(), &count));
  ASSERT_NE(std::find(mechanisms.begin(), mechanisms.end(), CKM_ECDSA_SHA256), mechanisms.end());

  // Reads and searches go through a second session: rw has the signature.
  const CK_SESSION_HANDLE reader = openSession(slot);
  const CK_OBJECT_HANDLE hx = labelled("x", reader);
  const CK_OBJECT_HANDLE hz = labelled("z", reader);
  CK_OBJECT_HANDLE hk = 0, hkPublic = 0;
  for (CK_OBJECT_HANDLE h : withLabel("k", reader)) {
    (ulongValue(h, CKA_CLASS, reader) == CKO_PRIVATE_KEY ? hk : hkPublic) = h;
  }
  ASSERT_NE(hk, 0u);
  ASSERT_NE(hkPublic, 0u);
  const Bytes point = value(hkPublic, CKA_EC_POINT, reader);
  CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_RV(CKR_OK, f->C_SignInit(rw, &m, hk));

  other.go();
  ASSERT_TRUE(other.ended());
  const std::string written = fileBytes();

  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(hx, CKA_LABEL, reader).rv)
      << "X was destroyed elsewhere";
  EXPECT_EQ(label(hz, reader), "z-renamed") << "Z keeps its handle";
  const auto ys = withLabel("y", reader);
  ASSERT_EQ(ys.size(), 1u);
  for (CK_OBJECT_HANDLE old : {hx, hz, hk, hkPublic}) EXPECT_NE(ys[0], old) << "Y's handle is new";
  EXPECT_EQ(value(ys[0], CKA_VALUE, reader), y.der);
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(hk, CKA_LABEL, reader).rv)
      << "K was destroyed elsewhere";
  EXPECT_EQ(value(hkPublic, CKA_EC_POINT, reader), point) << "K's public key keeps its handle";
  EXPECT_EQ(withLabel("x", reader).size(), 0u);
  EXPECT_EQ(tokenObjects(reader).size(), 3u) << "Y, Z and K's public key";

  const Bytes data = bytesOf("signed with a key destroyed meanwhile");
  Bytes in = data, sig(256);
  CK_ULONG n = sig.size();
  ASSERT_RV(CKR_OK, f->C_Sign(rw, in.data(), in.size(), sig.data(), &n)) << "the started signature";
  sig.resize(n);
  const Pkey key = ecPublicKey(p256Params(), point);
  ASSERT_TRUE(key);
  EXPECT_TRUE(opensslVerifies(key.get(), "SHA256", data, rsToDer(sig)));

  finalize();
  EXPECT_TRUE(fileBytes() == written) << "this process changed nothing";
  EXPECT_EQ(fileItems(), sorted({"cert k", "cert y", "cert z-renamed"}));
}

// ---- the file re-sealed or replaced elsewhere ---------------------------------------

const std::string kNewPin = "a-new-pin";

struct PinChangeCase {
  const char* name;
  bool byModule;  // C_SetPIN in another process, else kdbtool passwd
};

void PrintTo(const PinChangeCase& c, std::ostream* os) { *os << c.name; }

class PinChangeTest : public SharingTest, public ::testing::WithParamInterface<PinChangeCase> {};

// C_SetPIN from the test PIN to kNewPin.
int pinChangerChild(const std::vector<std::string>&) {
  return runSide([](ChildSide& o) {
    o.await(1);
    o.open(2, SharingTest::kPin);
    std::string oldPin = SharingTest::kPin, newPin = kNewPin;
    o.check(3, "C_SetPIN", CKR_OK,
            o.f->C_SetPIN(o.session, utf8(oldPin), oldPin.size(), utf8(newPin), newPin.size()));
    o.finalize(4);
  });
}
const ChildRegistration kPinChangerChild("sharing-pin-changer", &pinChangerChild);

// The PIN is changed elsewhere while this process is logged in with an
// unsaved change: the next call that needs the login answers
// CKR_USER_NOT_LOGGED_IN, the old PIN no longer logs in, the new one does,
// and nothing is written over the file (it holds what it held after the
// change, under the new PIN), also at C_Finalize.
TEST_P(PinChangeTest, DropsTheLoginAndNeverWritesOverTheFile) {
  const PinChangeCase& c = GetParam();
  prepare(kAtClose);
  const TestCertificate held = makeCertificate("Held", "Sharing Issuer", 1);
  const TestCertificate unsaved = makeCertificate("Unsaved", "Sharing Issuer", 2);
  start();
  mustCreate(tokenCertificate(held, "held"));
  finalize();

  std::unique_ptr<Child> changer;
  if (c.byModule) {
    changer = std::make_unique<Child>("sharing-pin-changer");
  }
  start();
  const CK_OBJECT_HANDLE h = labelled("held");
  mustCreate(tokenCertificate(unsaved, "unsaved"));
  if (c.byModule) {
    changer->go();
    ASSERT_TRUE(changer->ended());
  } else {
    const std::string pins = writePinFile(kPin + "\n" + kNewPin);
    std::string output;
    ASSERT_EQ(runKdbtool({"passwd", tokenFile_, "--pin-file", pins}, &output), 0) << output;
    removeFile(pins);
  }
  const std::string changed = fileBytes();
  ASSERT_TRUE(kdbtoolAcceptsPin(tokenFile_, kNewPin));

  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, read(h, CKA_LABEL).rv);
  EXPECT_EQ(sessionState(rw), CKS_RW_PUBLIC_SESSION) << "the login is gone";
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Logout(rw));
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kPin));
  EXPECT_TRUE(fileBytes() == changed);
  EXPECT_RV(CKR_OK, login(rw, CKU_USER, kNewPin));
  EXPECT_EQ(moduleLabels(), std::vector<std::string>{"held"}) << "the unsaved certificate is gone";
  finalize();
  EXPECT_TRUE(fileBytes() == changed) << "written over at C_Finalize";
  EXPECT_FALSE(kdbtoolAcceptsPin(tokenFile_, kPin));
  EXPECT_EQ(fileItems(kNewPin), std::vector<std::string>{"cert held"});

  initialize();
  rw = openSession(slot = slotList().at(0));
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, kPin));
  EXPECT_RV(CKR_OK, login(rw, CKU_USER, kNewPin));
  EXPECT_EQ(moduleLabels(), std::vector<std::string>{"held"});
}

INSTANTIATE_TEST_SUITE_P(Changers, PinChangeTest,
                         ::testing::Values(PinChangeCase{"SetPinInAnotherProcess", true},
                                           PinChangeCase{"KdbtoolPasswd", false}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Replacement { Garbage, OtherToken, OtherTokenSamePin };

struct ReplacementCase {
  const char* name;
  Replacement by;
  bool writeThrough;  // the next call is a write-through C_CreateObject, else an attribute read
};

void PrintTo(const ReplacementCase& c, std::ostream* os) { *os << c.name; }

class ReplacedFileTest : public SharingTest,
                         public ::testing::WithParamInterface<ReplacementCase> {};

// The token file is replaced between two calls, by garbage or by another
// token's file (under another PIN or the same one: another file has its
// own salt, so the held key does not open it either): the next call that needs the token's objects
// answers CKR_USER_NOT_LOGGED_IN, and nothing is written over the new file, also not an unsaved
// change at C_Finalize.
TEST_P(ReplacedFileTest, DropsTheLoginAndLeavesTheNewFileAlone) {
  const ReplacementCase& c = GetParam();
  prepare(c.writeThrough ? kWriteThrough : kAtClose);
  const TestCertificate held = makeCertificate("Held", "Sharing Issuer", 1);
  const TestCertificate later = makeCertificate("Later", "Sharing Issuer", 2);
  start();
  mustCreate(tokenCertificate(held, "held"));
  finalize();

  start();
  const CK_OBJECT_HANDLE h = labelled("held");
  if (!c.writeThrough) mustCreate(tokenCertificate(later, "unsaved"));
  const std::string otherPin = c.by == Replacement::OtherTokenSamePin ? kPin : "other-pin";
  if (c.by != Replacement::Garbage) {
    const std::string other = inHome("other.tok");
    createTokenFile(other, "Other", otherPin);
    fs::rename(other, tokenFile_);
  } else {
    writeFile(tokenFile_, std::string(333, 'Z'));
  }
  const std::string replaced = fileBytes();

  if (c.writeThrough) {
    Attrs a = tokenCertificate(later, "later");
    CK_OBJECT_HANDLE created = 0;
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, create(rw, a, &created));
  } else {
    EXPECT_RV(CKR_USER_NOT_LOGGED_IN, read(h, CKA_LABEL).rv);
  }
  EXPECT_EQ(sessionState(rw), CKS_RW_PUBLIC_SESSION) << "the login is gone";
  EXPECT_RV(CKR_USER_NOT_LOGGED_IN, f->C_Logout(rw));
  finalize();
  EXPECT_TRUE(fileBytes() == replaced) << "written over the new file";
  if (c.by != Replacement::Garbage) {
    EXPECT_TRUE(fileItems(otherPin).empty()) << "the other token's file holds nothing of this one";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ReplacedFileTest,
    ::testing::Values(
        ReplacementCase{"GarbageBeforeARead", Replacement::Garbage, false},
        ReplacementCase{"GarbageBeforeAWriteThroughCreate", Replacement::Garbage, true},
        ReplacementCase{"OtherTokenBeforeARead", Replacement::OtherToken, false},
        ReplacementCase{"OtherTokenBeforeAWriteThroughCreate", Replacement::OtherToken, true},
        ReplacementCase{"OtherTokenUnderTheSamePinBeforeARead", Replacement::OtherTokenSamePin,
                        false},
        ReplacementCase{"OtherTokenUnderTheSamePinBeforeAWriteThroughCreate",
                        Replacement::OtherTokenSamePin, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- changes of files made elsewhere -----------------------------------------------

std::string removalList() { return inHome("qrncmspkcs11.remove"); }

// The changes of the removal list, each made by another process that calls
// nothing of the module; label is the token's.
struct ListChange {
  const char* name;
  void (*change)(const std::string& label);
  bool present;  // afterwards
};
const ListChange kListChanges[] = {
    {"created with the label", [](const std::string& l) { writeFile(removalList(), l + "\n"); },
     false},
    {"rewritten in place without it",
     [](const std::string&) {
       std::FILE* out = std::fopen(removalList().c_str(), "r+");
       std::fputs((padded("Another token", 32) + "\n").c_str(), out);
       std::fclose(out);
     },
     true},
    {"replaced by a rename over it",
     [](const std::string& l) {
       writeFile(removalList() + ".new", l + "\n");
       fs::rename(removalList() + ".new", removalList());
     },
     false},
    {"truncated", [](const std::string&) { fs::resize_file(removalList(), 0); }, true},
    {"appended to",
     [](const std::string& l) {
       std::FILE* out = std::fopen(removalList().c_str(), "a");
       std::fputs((l + "\n").c_str(), out);
       std::fclose(out);
     },
     false},
    {"deleted", [](const std::string&) { fs::remove(removalList()); }, true},
};

// Makes change args[0] of kListChanges with the label args[1].
int listChangeChild(const std::vector<std::string>& args) {
  kListChanges[std::stoul(args.at(0))].change(args.at(1));
  return 0;
}
const ChildRegistration kListChangeChild("sharing-list-change", &listChangeChild);

// Each change of the removal list made by another process shows at the very
// next call; calls in between, with nothing changed, keep the answer.
TEST_F(SharingTest, RemovalListChangedElsewhereShowsAtTheNextCall) {
  prepare();
  start();
  CK_TOKEN_INFO info{};
  ASSERT_RV(CKR_OK, f->C_GetTokenInfo(slot, &info));
  const std::string label = field(info.label);
  for (size_t i = 0; i < std::size(kListChanges); ++i) {
    const ListChange& c = kListChanges[i];
    SCOPED_TRACE(c.name);
    Child changer("sharing-list-change", {std::to_string(i), label});
    ASSERT_TRUE(changer.ended());
    for (int call = 0; call < 3; ++call) {
      EXPECT_RV(c.present ? CKR_OK : CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(slot, &info));
    }
  }
  finalize();
}

// A process forked from one that watched the removal list shares its watch
// queue at first. The child's calls must not take the parent's events: a
// list written before the child ran still removes the token in the parent.
TEST_F(SharingTest, ChildsCallsLeaveTheParentsChangesToIt) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork: a Windows process starts with nothing of its parent's, and the "
                  "module has no file watch there to share";
#else
  prepare();
  initialize();
  ASSERT_FALSE(slotList().empty());
  CK_TOKEN_INFO info{};
  ASSERT_RV(CKR_OK, f->C_GetTokenInfo(slotList()[0], &info));
  const std::string label = field(info.label);
  finalize();
  writeFile(removalList(), label + "\n");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The module as the parent has it, finalized.
    ::_exit(runSide([](ChildSide& side) {
      side.check(1, "C_Initialize", CKR_OK, side.f->C_Initialize(nullptr));
      CK_SLOT_ID slots[4];
      CK_ULONG count = 4;
      side.check(2, "C_GetSlotList", CKR_OK, side.f->C_GetSlotList(CK_FALSE, slots, &count));
      CK_TOKEN_INFO seen{};
      for (int step = 3; step < 6; ++step) {
        side.check(step, "C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT,
                   side.f->C_GetTokenInfo(slots[0], &seen));
      }
      side.finalize(6);
    }));
  }
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  initialize();
  const auto ids = slotList();
  ASSERT_FALSE(ids.empty());
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetTokenInfo(ids[0], &info));
  fs::remove(removalList());
  EXPECT_RV(CKR_OK, f->C_GetTokenInfo(ids[0], &info));
  finalize();
#endif
}

// ---- the lock file ---------------------------------------------------------------

struct HolderEnd {
  const char* name;
  bool whileWaiting;  // killed while the create waits for the lock, else before it starts
};

void PrintTo(const HolderEnd& c, std::ostream* os) { *os << c.name; }

class KilledLockHolderTest : public SharingTest, public ::testing::WithParamInterface<HolderEnd> {};

// Takes the lock of the lock file args[0] and holds it until killed: flock,
// as the file's format says (Windows: the library's own lock, the byte lock
// that stands for flock there).
int lockHolderChild(const std::vector<std::string>& args) {
  ChildSide o;
  const std::string& lockPath = args.at(0);
#ifdef _WIN32
  std::unique_ptr<QRNFileLock> lock;
  try {
    lock = std::make_unique<QRNFileLock>(lockPath, 0);
  } catch (...) {
    o.fail(1, "cannot lock " + lockPath);
  }
#else
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) o.fail(1, "cannot lock " + lockPath);
#endif
  o.tell('l');
  o.await(2);  // until killed
  return 0;
}
const ChildRegistration kLockHolderChild("sharing-lock-holder", &lockHolderChild);

// Another process holds the lock file's flock and is killed: the lock dies
// with it, and a write-through C_CreateObject (waiting for it, or started
// after) succeeds and is stored. While the lock is held the save neither
// completes nor touches the file.
TEST_P(KilledLockHolderTest, BlocksNobody) {
  const HolderEnd& c = GetParam();
  prepare(kWriteThrough);
  const TestCertificate cert = makeCertificate("After The Holder", "Sharing Issuer", 1);
  const std::string lockPath = tokenFile_ + ".lock";
  Child holder("sharing-lock-holder", {lockPath});
  ASSERT_EQ(holder.heard(), 'l');
  const std::string before = fileBytes();
  if (!c.whileWaiting) {
    ASSERT_TRUE(holder.killed());
  }

  start();
  Attrs a = tokenCertificate(cert, "after-holder");
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  CK_RV rv = CKR_GENERAL_ERROR;
  std::thread creator([&] {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV r = f->C_CreateObject(rw, a.data(), a.count(), &h);
    std::lock_guard<std::mutex> lock(mutex);
    rv = r;
    done = true;
    returned.notify_all();
  });
  if (c.whileWaiting) {
    {
      // Not a measure of speed: a save that honours the lock cannot return
      // while it is held, however long this looks.
      std::unique_lock<std::mutex> lock(mutex);
      EXPECT_FALSE(returned.wait_for(lock, std::chrono::milliseconds(300), [&] { return done; }))
          << "the create returned while another process held the lock";
    }
    EXPECT_TRUE(fileBytes() == before) << "the file changed while another process held the lock";
    EXPECT_TRUE(holder.killed());
  }
  creator.join();
  EXPECT_RV(CKR_OK, rv);
  EXPECT_EQ(fileItems(), std::vector<std::string>{"cert after-holder"});
  EXPECT_EQ(withLabel("after-holder").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ends, KilledLockHolderTest,
                         ::testing::Values(HolderEnd{"WhileTheCreateWaits", true},
                                           HolderEnd{"BeforeTheCreate", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadLock {
  const char* name;
  // Makes path something other than a regular file; target is a path the
  // module must leave alone.
  void (*make)(const std::string& path, const std::string& target);
  bool targetExists;  // target is a file to keep, else a name not to create
  const char* notOnWindows = nullptr;  // why Windows cannot make it, when it cannot
};

void PrintTo(const BadLock& c, std::ostream* os) { *os << c.name; }

// The C++ library of the Windows build makes no symbolic link (and Windows
// gives the right to make one to administrators alone).
constexpr const char* kNoSymbolicLinks = "no symbolic links in the Windows build";

class BadLockPathTest : public SharingTest, public ::testing::WithParamInterface<BadLock> {};

// A lock path that is not a regular file makes a write-through change fail
// with CKR_DEVICE_ERROR: the object is not there, the token file keeps its
// bytes, nothing behind a symbolic link is written or created. Once the lock
// path is a plain name again the same create is stored.
TEST_P(BadLockPathTest, WriteThroughChangeFailsAndLeavesEverything) {
  const BadLock& c = GetParam();
#ifdef _WIN32
  if (c.notOnWindows != nullptr) GTEST_SKIP() << c.notOnWindows;
#endif
  prepare(kWriteThrough);
  const TestCertificate cert = makeCertificate("Refused", "Sharing Issuer", 1);
  const std::string lockPath = tokenFile_ + ".lock";
  const std::string target = workDir() + "/lock-target";
  removeFile(target);
  if (c.targetExists) writeFile(target, "not the module's");
  c.make(lockPath, target);
  start();
  const std::string before = fileBytes();

  Attrs a = tokenCertificate(cert, "refused");
  CK_OBJECT_HANDLE h = 0;
  EXPECT_RV(CKR_DEVICE_ERROR, create(rw, a, &h));
  EXPECT_TRUE(withLabel("refused").empty()) << "a create whose save failed leaves no object";
  EXPECT_TRUE(tokenObjects().empty());
  EXPECT_TRUE(fileBytes() == before) << "the token file changed";
  if (c.targetExists) {
    EXPECT_EQ(readFile(target), std::optional<std::string>("not the module's"));
  } else {
    EXPECT_FALSE(fileExists(target)) << "created behind the symbolic link";
  }
  EXPECT_TRUE(fileItems().empty());

  std::error_code ec;
  fs::remove_all(lockPath, ec);
  mustCreate(tokenCertificate(cert, "refused"));
  EXPECT_EQ(fileItems(), std::vector<std::string>{"cert refused"});
  removeFile(target);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BadLockPathTest,
    ::testing::Values(BadLock{"Directory",
                              [](const std::string& path, const std::string&) {
                                fs::create_directory(path);
                              },
                              false},
                      BadLock{"SymbolicLinkToAFile",
                              [](const std::string& path, const std::string& target) {
                                fs::create_symlink(target, path);
                              },
                              true, kNoSymbolicLinks},
                      BadLock{"DanglingSymbolicLink",
                              [](const std::string& path, const std::string& target) {
                                fs::create_symlink(target, path);
                              },
                              false, kNoSymbolicLinks},
                      BadLock{"Fifo",
                              [](const std::string& path, const std::string&) {
#ifndef _WIN32
                                ::mkfifo(path.c_str(), 0600);
#else
                                 (void)path;
#endif
                              },
                              false, "Windows has no FIFOs in the file system"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrntest

namespace qrntest {
namespace {

// Creates a certificate "theirs" with CKA_ID 8.
int modernWriterChild(const std::vector<std::string>&) {
  return runSide([](ChildSide& c) {
    c.open(1, SharingTest::kPin);
    c.await(2);
    c.create(3,
             tokenCertificate(makeCertificate("theirs", "theirs", 2), "theirs").bytes(CKA_ID, {8}));
    c.finalize(4);
  });
}
const ChildRegistration kModernWriterChild("sharing-modern-writer", &modernWriterChild);

// On a modern slot, a save that takes in another process's content keeps
// the stored attributes of both sides and writes a public section that
// shows both before the next login.
TEST_F(SharingTest, StoredAttributesAndPublicSectionSurviveAnotherWriter) {
  prepare("Profile=modern\n");
  ASSERT_NO_FATAL_FAILURE(start());
  mustCreate(tokenCertificate(makeCertificate("mine", "mine", 1), "mine").bytes(CKA_ID, {7}));
  finalize();

  Child other("sharing-modern-writer");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_RV(CKR_OK, set(labelled("mine"), Attrs().text(CKA_LABEL, "mine, renamed")));
  other.go();
  ASSERT_TRUE(other.ended());
  // Taken in at this call, with the other side's CKA_ID.
  EXPECT_EQ(value(labelled("theirs"), CKA_ID), Bytes{8});
  finalize();

  initialize();
  rw = openSession(slotList()[0]);
  const std::vector<std::string> expected = {"mine, renamed", "theirs"};
  EXPECT_EQ(moduleLabels(), expected) << "shown before the login";
  EXPECT_EQ(value(labelled("mine, renamed"), CKA_ID), Bytes{7});
  EXPECT_EQ(value(labelled("theirs"), CKA_ID), Bytes{8});
}

}  // namespace
}  // namespace qrntest
