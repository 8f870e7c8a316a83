// The key database file: round trip, password handling, refusal of damaged
// and foreign files, bounds, atomic replacement and file modes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrnlibctx.h"
#include "keydb/qrndatastore.h"
#include "keydb/qrnitemattributes.h"
#include "qrntestplatform.h"
#ifdef _WIN32
#include "platform/qrnplatform.h"
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Cheap enough for many derivations per test; real files use the defaults.
const QRNKdfParams kCheap{16, 1, 1};
// The password that pin() takes when it is given no text, so a plain pin() opens whatever
// createStore() wrote. The corruption test also searches error messages for this text, so it has
// to be one that no path or message would hold by chance.
const char kPin[] = "s3cr3t-PIN";

// The length is passed along with the bytes, so an empty text is an empty password and not a
// missing one. Each call builds a new encryptor, which lets a test hand one to create() and an
// equal one to open().
QRNPasswordEncryptor pin(const std::string& text = kPin) {
  return QRNPasswordEncryptor(text.data(), text.size());
}

// Binary mode matters on Windows, where text mode would translate line ends and shift the offsets.
// A file that cannot be opened gives an empty vector, the same answer as an empty file, so compare
// with bytes that are known not to be empty.
Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place, unlike commit(), which puts a new file under the name. The stream
// is closed on return, so the caller can open the path at once and finds all the bytes there.
void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Takes the length from the string and so keeps NUL bytes. The caller has to build such a string
// with an explicit length: std::string("key\0one", 7) holds seven bytes, while the bare literal
// would end after "key".
QRNBuffer buf(const std::string& s) { return QRNBuffer(std::string_view(s)); }

// The error number of what fn throws (0 when it throws nothing); the message
// goes to *message.
int errorOf(const std::function<void()>& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const QRNException& e) {
    // The message is written on a throw and at no other time, so when fn succeeds the caller's
    // string keeps its former text. Exceptions of other types are not caught here and fail the
    // test that called.
    if (message != nullptr) *message = e.getMessage();
    return e.getError();
  }
  return 0;
}

// The header checksum of an image whose header is headerLength bytes.
void fixChecksum(Bytes& image, size_t headerLength) {
  // The checksum is the last part of the header and covers everything before it. With a header of
  // 151 bytes and a checksum of 32 it covers bytes 0 to 118. In the version 3 header of 155 bytes
  // it covers 0 to 122, which takes in the length of the public section.
  const size_t covered = headerLength - QRNDataStoreCodec::kChecksumLength;
  EVP_MD* md = EVP_MD_fetch(qrnLibCtx(), "SHA256", nullptr);
  ASSERT_NE(md, nullptr);
  unsigned int n = 0;
  // The digest goes straight into the image behind the bytes it covers, so input and output do not
  // overlap. A failing ASSERT leaves this helper but not the test that called it; the image then
  // keeps its old checksum.
  ASSERT_EQ(EVP_Digest(image.data(), covered, image.data() + covered, &n, md, nullptr), 1);
  EVP_MD_free(md);
}

// Writes a big-endian u32 into an image at offset at.
void put32(Bytes& b, size_t at, uint32_t v) {
  // Most significant byte first: put32(b, 20, 8) writes 00 00 00 08 to offsets 20 to 23. There is
  // no bounds check, so the image must reach at least to at + 3.
  b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8),
  b[at + 3] = uint8_t(v);
}

// What a test expects a store to hold. The same value fills a store through fill() and is compared
// with one by expectContent(), so writing and checking cannot drift apart.
struct Content {
  std::string label;
  std::vector<QRNKeyCertItem> keys;
  std::vector<QRNCertItem> certs;
  std::vector<QRNKeyCertReqItem> requests;

  // Replaces what the store holds in memory; nothing reaches the file until the caller commits.
  // Items are added in vector order, which expectContent() relies on. On a store that already has
  // requests this object's requests are ignored, so a test that refills a store must leave them
  // unchanged.
  void fill(QRNDataStore& store) const {
    store.setLabel(label);
    store.deleteKeyItems();
    store.deleteCertItems();
    for (const auto& k : keys) store.addKeyItem(k);
    for (const auto& c : certs) store.addCertItem(c);
    // Request items cannot be deleted; a store that has them keeps them.
    if (store.getCertReqItems().empty()) {
      for (const auto& r : requests) store.addCertReqItem(r);
    }
  }
};

// Compares item by item at the same position, so order counts. Identifiers and attributes are not
// looked at here; tests that care about them compare them on their own. The sizes are asserted
// before each loop because the loop indexes both lists with the expected count.
void expectContent(const QRNDataStore& store, const Content& want) {
  EXPECT_EQ(store.getLabel(), want.label);
  ASSERT_EQ(store.getKeyItems().size(), want.keys.size());
  for (size_t i = 0; i < want.keys.size(); ++i) {
    const auto& got = store.getKeyItems()[i];
    EXPECT_EQ(got.getLabel(), want.keys[i].getLabel()) << i;
    EXPECT_EQ(got.isTrusted(), want.keys[i].isTrusted()) << i;
    EXPECT_EQ(got.getKey(), want.keys[i].getKey()) << i;
    EXPECT_EQ(got.getCertificate(), want.keys[i].getCertificate()) << i;
    // Equality of the bytes does not show whether the buffer is marked sensitive, so a decoder
    // that dropped the mark on private keys would pass the comparisons above.
    EXPECT_TRUE(got.getKey().isSensitive()) << i;
  }
  ASSERT_EQ(store.getCertItems().size(), want.certs.size());
  for (size_t i = 0; i < want.certs.size(); ++i) {
    const auto& got = store.getCertItems()[i];
    EXPECT_EQ(got.getLabel(), want.certs[i].getLabel()) << i;
    EXPECT_EQ(got.isTrusted(), want.certs[i].isTrusted()) << i;
    EXPECT_EQ(got.getCertificate(), want.certs[i].getCertificate()) << i;
  }
  ASSERT_EQ(store.getCertReqItems().size(), want.requests.size());
  for (size_t i = 0; i < want.requests.size(); ++i) {
    const auto& got = store.getCertReqItems()[i];
    EXPECT_EQ(got.getLabel(), want.requests[i].getLabel()) << i;
    EXPECT_EQ(got.getCertificationRequestInfo(), want.requests[i].getCertificationRequestInfo())
        << i;
    EXPECT_EQ(got.getPrivateKey(), want.requests[i].getPrivateKey()) << i;
    EXPECT_TRUE(got.getPrivateKey().isSensitive()) << i;
  }
}

// Every kind of item, with bytes that a careless codec would lose (NUL,
// empty fields, a label that is not ASCII).
Content richContent() {
  // Two keys, two certificates and one request. The identifier test counts on these five items,
  // and the public section tests on the two certificates, so adding an item here changes numbers
  // further down.
  Content c;
  c.label = "Token \xc3\xa9t\xc3\xa9";
  c.keys.emplace_back(buf(std::string("key\0one", 7)), buf("cert one"), "k1", true);
  // 3000 bytes need more than one byte of the length field (3000 is 0x0BB8), and the empty label
  // needs a field of length 0. Both would show a codec that handles lengths wrongly.
  c.keys.emplace_back(buf("key two"), buf(std::string(3000, '\xff')), "", false);
  c.certs.emplace_back(buf("lone cert"), "ca", true);
  c.certs.emplace_back(QRNBuffer(), "empty", false);
  c.requests.emplace_back(buf("request info"), buf("request key"), "r1");
  return c;
}

// Gives each test a temporary directory of its own with the database at db.tok inside it. SetUp()
// makes no file, so a test begins with the path unused, as create() demands, and TearDown()
// removes whatever the test left behind, lock and temporary files included.
class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qrntest::makeTempDirectory("datastore_test");
    path_ = dir_ + "/db.tok";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes twice: create() makes the file as generation 1 and the commit of the content makes it
  // generation 2, a number the generation test checks. The path must not exist yet, so a test that
  // calls this in a loop removes the file first. The returned store is writable and still usable
  // after the commit.
  std::unique_ptr<QRNDataStore> createStore(const Content& content = {}) {
    auto store = QRNDataStore::create(path_, pin(), content.label, kCheap);
    content.fill(*store);
    store->commit();
    return store;
  }

  // Searching backwards from position 0 can match only at the start of the name, so this is a
  // prefix test. It finds "db.tok.tmpAAAAAA" and leaves out "db.tok" and "db.tok.lock".
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("db.tok.tmp", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::string dir_;
  std::string path_;
#ifndef _WIN32
  struct stat st_ {};
#endif
};

// Field offsets of a file written by this version (KDF name "scrypt", 32-byte
// salt), as docs/key-database-format.md gives them.
struct Field {
  const char* name;
  size_t offset;
};
// Each offset is the one before plus that field's size: the six bytes of "scrypt" at 13 end at 18,
// so log2 N is at 19. The 32-byte salt fills 29 to 60, the 12-byte nonce 62 to 73, the check value
// 75 to 106 and the generation 107 to 114. Rows named "end" are the last byte of a field, so that
// a check which stops one byte early is noticed.
constexpr Field kHeaderFields[] = {
    {"magic", 0},
    {"version", 8},
    {"header length", 10},
    {"KDF name length", 12},
    {"KDF name", 13},
    {"log2 N", 19},
    {"r", 20},
    {"p", 24},
    {"salt length", 28},
    {"salt", 29},
    {"salt end", 60},
    {"nonce length", 61},
    {"nonce", 62},
    {"check value length", 74},
    {"check value", 75},
    {"generation", 107},
    {"generation end", 114},
    {"body length", 115},
    {"header checksum", 119},
    {"checksum end", 150},
};
// The checksum starts at 119 and has 32 bytes, which makes 151. In a version 2 file the ciphertext
// begins at this offset.
constexpr size_t kHeaderLength = 151;
// One past the nonce's length byte at 61. Tests that cut out the nonce take 12 bytes from here.
constexpr size_t kNonceOffset = 62;
// One past the salt's length byte at 28. Tests that cut out the salt take 32 bytes from here.
constexpr size_t kSaltOffset = 29;

// The content is compared on a second store that has only the path and the password, so everything
// it shows has gone through sealing, writing, parsing and decoding.
TEST_F(DataStoreTest, RoundTripOfLabelAndEveryItemKind) {
  const Content content = richContent();
  createStore(content);
  auto reopened = QRNDataStore::open(path_, pin(), false);
  expectContent(*reopened, content);
  EXPECT_EQ(reopened->getPath(), path_);
  EXPECT_FALSE(reopened->isReadOnly());
  EXPECT_EQ(reopened->getKdfParams(), kCheap);

  // A second generation written by the reopened store, without a new KDF run.
  Content changed = content;
  changed.label = "";
  // With the first key gone, "key two" has to turn up at index 0. An implementation that appended
  // to the old content or kept old positions would fail here.
  changed.keys.erase(changed.keys.begin());
  changed.certs.clear();
  changed.fill(*reopened);
  reopened->commit();
  expectContent(*QRNDataStore::open(path_, pin(), true), changed);
}

// Ties the offsets above to what the codec writes. The other tests damage or patch bytes at these
// offsets, so after a change of layout this test should be the first to look at.
TEST_F(DataStoreTest, LayoutMatchesTheDocumentedOffsets) {
  createStore();
  const Bytes image = readBytes(path_);
  const auto header = QRNDataStoreCodec::parseHeader(image, path_);
  EXPECT_EQ(header.headerLength, kHeaderLength);
  // A version 2 file is header, ciphertext and tag with nothing in between or behind. The
  // encrypted body has the length that the header gives, so the sum must meet the file size
  // exactly.
  EXPECT_EQ(image.size(), kHeaderLength + header.bodyLength + QRNDataStoreCodec::kTagLength);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 8),
            Bytes(std::begin(QRNDataStoreCodec::kMagic), std::end(QRNDataStoreCodec::kMagic)));
  EXPECT_EQ(std::string(image.begin() + 13, image.begin() + 19), "scrypt");
  // N is stored as its logarithm: kCheap has N = 16 = 2^4, hence 4.
  EXPECT_EQ(image[19], 4);  // log2 of kCheap.n
  EXPECT_EQ(Bytes(image.begin() + kNonceOffset, image.begin() + kNonceOffset + 12),
            Bytes(header.nonce.getValue(), header.nonce.getValue() + 12));
  EXPECT_EQ(Bytes(image.begin() + kSaltOffset, image.begin() + kSaltOffset + 32),
            Bytes(header.salt.getValue(), header.salt.getValue() + 32));
}

// The wrong passwords are one with a single character changed, the empty one and one with a
// character too many, which would pass if only a prefix were compared.
TEST_F(DataStoreTest, WrongPinIsRefusedAsWrongPassword) {
  createStore(richContent());
  for (const std::string& wrong :
       std::vector<std::string>{"s3cr3t-PIM", "", std::string(kPin) + "x"}) {
    std::string message;
    EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(wrong), true); }, &message),
              qrnerr::kWrongPassword)
        << wrong;
    EXPECT_NE(message.find(path_), std::string::npos) << message;
    // The empty text is found at position 0 of whatever message there is, so this check would fail
    // for the empty password without saying anything about the message.
    if (!wrong.empty()) {
      EXPECT_EQ(message.find(wrong), std::string::npos) << message;
    }
  }
}

// The checksum is deliberately left as it was. A flipped salt or check value byte must therefore
// be reported as a damaged file, although with a fresh checksum the same change would look like a
// wrong password.
TEST_F(DataStoreTest, EveryCorruptedByteMakesTheFileUnusable) {
  createStore(richContent());
  const Bytes good = readBytes(path_);
  std::vector<Field> cases(std::begin(kHeaderFields), std::end(kHeaderFields));
  cases.push_back({"first body byte", kHeaderLength});
  // The tag is the last 16 bytes, so the body ends 17 bytes before the end of the file. In a file
  // of 400 bytes the tag is at 384 to 399 and the last body byte at 383.
  cases.push_back({"last body byte", good.size() - 17});
  cases.push_back({"first tag byte", good.size() - 16});
  cases.push_back({"last tag byte", good.size() - 1});
  for (const Field& f : cases) {
    // The lowest and the highest bit of the byte, one at a time, so a comparison that ignores
    // either end of a byte does not pass.
    for (const uint8_t mask : {0x01, 0x80}) {
      Bytes bad = good;
      bad[f.offset] ^= mask;
      writeBytes(path_, bad);
      std::string message;
      EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }, &message),
                qrnerr::kDataStoreUnusable)
          << f.name << " mask " << int(mask);
      EXPECT_NE(message.find(path_), std::string::npos) << message;
      EXPECT_EQ(message.find(kPin), std::string::npos) << message;
    }
  }
}

TEST_F(DataStoreTest, ForeignAndEmptyFilesAreUnusable) {
  // The length is given because the magic is a byte array and not a C string.
  const std::string magicOnly(reinterpret_cast<const char*>(QRNDataStoreCodec::kMagic), 8);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"text", "this is not a key database\n"},
      {"PNG signature", "\x89PNG\r\n\x1a\n" + std::string(200, '\0')},
      {"magic only", magicOnly},
      {"magic and zeros", magicOnly + std::string(300, '\0')},
      {"magic and 0xff", magicOnly + std::string(300, '\xff')},
  };
  // The rows go from no bytes at all to files that begin with the right magic. The 300 bytes
  // behind the magic are more than a whole 151-byte header, so those rows cannot be refused just
  // for being short; the fields themselves have to be checked.
  for (const auto& c : cases) {
    writeBytes(path_, Bytes(c.bytes.begin(), c.bytes.end()));
    std::string message;
    EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }, &message),
              qrnerr::kDataStoreUnusable)
        << c.name;
    EXPECT_NE(message.find(path_), std::string::npos) << message;
  }
}

TEST_F(DataStoreTest, MissingUnreadableAndSpecialPathsAreUnusable) {
  std::string message;
  // Nothing has been written to path_ yet, so this is the missing file. It gets the same error
  // number as a damaged one, and the message names the path.
  EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }, &message),
            qrnerr::kDataStoreUnusable);
  EXPECT_NE(message.find(path_), std::string::npos) << message;

  EXPECT_EQ(errorOf([&] { QRNDataStore::open(dir_, pin(), true); }), qrnerr::kDataStoreUnusable);

#ifndef _WIN32  // Windows has no FIFOs in the file system.
  // A FIFO must be refused at once, not wait for a writer.
  const std::string fifo = dir_ + "/fifo.tok";
  // On POSIX systems a plain open of a FIFO for reading blocks until somebody opens it for
  // writing. Nobody does here, so an open that did not guard against this would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { QRNDataStore::open(fifo, pin(), true); }), qrnerr::kDataStoreUnusable);
#endif
}

TEST_F(DataStoreTest, TruncationAtAnyLengthIsUnusable) {
  createStore(richContent());
  const Bytes good = readBytes(path_);
  // Most of these lengths cut at or next to a field's border: 8 leaves the magic alone, 12 ends
  // before the KDF name length and 13 before the name. 151 is a whole header without a body, and
  // the size less 16 a whole body without its tag.
  const size_t lengths[] = {0,
                            1,
                            7,
                            8,
                            9,
                            11,
                            12,
                            13,
                            19,
                            28,
                            60,
                            74,
                            110,
                            111,
                            142,
                            kHeaderLength,
                            kHeaderLength + 1,
                            good.size() - 17,
                            good.size() - 16,
                            good.size() - 1};
  for (const size_t n : lengths) {
    writeBytes(path_, Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }), qrnerr::kDataStoreUnusable)
        << "length " << n;
  }
  // Too long is refused as well. The lengths in the header have to account for the whole file, so
  // one byte behind the tag is enough.
  Bytes longer = good;
  longer.push_back(0);
  writeBytes(path_, longer);
  EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }), qrnerr::kDataStoreUnusable);
}

// Headers that are well formed and carry a correct checksum, as a foreign
// writer could make them: limits are enforced before any key derivation.
TEST_F(DataStoreTest, CraftedHeadersAreCheckedBeforeTheKdfRuns) {
  createStore();
  const Bytes good = readBytes(path_);
  // Scrypt needs about 128 * N * r bytes, so N = 2^20 with r = 8 asks for 128 * 1048576 * 8 = 1
  // GiB. A reader that ran the derivation before checking its parameters would let a file's header
  // decide how much memory and time it spends. Offsets 19, 20 and 24 are log2 N, r and p.
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
    int error;
  } cases[] = {
      {"log2 N 40 (gigabytes)", [](Bytes& b) { b[19] = 40; }, qrnerr::kDataStoreUnusable},
      {"log2 N 0", [](Bytes& b) { b[19] = 0; }, qrnerr::kDataStoreUnusable},
      {"log2 N 255", [](Bytes& b) { b[19] = 255; }, qrnerr::kDataStoreUnusable},
      {"N 2^20 with r 8 (1 GiB)", [&](Bytes& b) { b[19] = 20, put32(b, 20, 8); },
       qrnerr::kDataStoreUnusable},
      {"r 0", [&](Bytes& b) { put32(b, 20, 0); }, qrnerr::kDataStoreUnusable},
      {"r 2^32-1", [&](Bytes& b) { put32(b, 20, 0xFFFFFFFF); }, qrnerr::kDataStoreUnusable},
      {"p 0", [&](Bytes& b) { put32(b, 24, 0); }, qrnerr::kDataStoreUnusable},
      {"p 2^32-1 (minutes of work)", [&](Bytes& b) { put32(b, 24, 0xFFFFFFFF); },
       qrnerr::kDataStoreUnusable},
      {"unknown KDF", [](Bytes& b) { std::memcpy(&b[13], "bcrypt", 6); },
       qrnerr::kDataStoreUnusable},
      {"version 3", [](Bytes& b) { b[9] = 3; }, qrnerr::kDataStoreUnusable},
      // A first-version header has no generation: its fields no longer fit.
      {"version 1 with a second-version header", [](Bytes& b) { b[9] = 1; },
       qrnerr::kDataStoreUnusable},
      {"body length beyond the file", [&](Bytes& b) { put32(b, 115, 0x7FFFFFFF); },
       qrnerr::kDataStoreUnusable},
      // The check value is what tells a wrong password; replaced, it can only
      // say so.
      {"check value replaced", [](Bytes& b) { b[80] ^= 1; }, qrnerr::kWrongPassword},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    c.change(bad);
    // Without a fresh checksum each row would be refused for the checksum and the limits would
    // never be reached. Only the replaced check value passes all header checks, so there the
    // derivation runs and its result fails to match.
    fixChecksum(bad, kHeaderLength);
    writeBytes(path_, bad);
    EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }), c.error) << c.name;
  }
}

TEST_F(DataStoreTest, OversizedFileIsRefusedWithoutReadingIt) {
  {
    // The braces close the stream, so the file has its full size before open() looks at it.
    std::ofstream out(path_, std::ios::binary);
    // Seeking to the limit and writing one byte makes a file of kMaxFileSize + 1 bytes, the
    // smallest size over the limit. File systems with sparse files store hardly any of it.
    out.seekp(static_cast<std::streamoff>(QRNDataStoreCodec::kMaxFileSize));
    out.put('\0');
  }
  EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }), qrnerr::kDataStoreUnusable);
}

TEST_F(DataStoreTest, ContentTooLargeToReadBackIsNeverWritten) {
  auto store = createStore(richContent());
  const Bytes before = readBytes(path_);
  // The certificate alone is as large as a whole file may be, so with header, tag and the other
  // items the result must exceed the limit. Adding it succeeds, because the size is checked when
  // the store is committed.
  store->addCertItem(QRNCertItem(QRNBuffer(QRNDataStoreCodec::kMaxFileSize), "huge"));
  // Had the commit gone through, the store would have replaced a good file with one that open()
  // refuses. The old bytes must still be there and no temporary file may be left over.
  EXPECT_EQ(errorOf([&] { store->commit(); }), qrnerr::kFailed);
  EXPECT_EQ(readBytes(path_), before);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DataStoreTest, VerifyPasswordAndChangePassword) {
  const Content content = richContent();
  auto store = createStore(content);
  EXPECT_TRUE(store->verifyPassword(pin()));
  EXPECT_FALSE(store->verifyPassword(pin("wrong")));
  EXPECT_FALSE(store->verifyPassword(pin("")));

  // A wrong old password changes nothing, in memory or on disk.
  const Bytes before = readBytes(path_);
  // The old password is checked before anything else happens. The later verifyPassword() shows
  // that the store in memory still goes by the old one, and the byte comparison that the file was
  // not rewritten with a new nonce or salt.
  EXPECT_EQ(errorOf([&] { store->changePassword(pin("wrong"), pin("new-pin")); }),
            qrnerr::kWrongPassword);
  EXPECT_EQ(readBytes(path_), before);
  EXPECT_TRUE(store->verifyPassword(pin()));

  // Writes the file itself; the bytes read below are the new ones without a commit(). The store
  // goes on under the new password, so the old one stops working at once in memory as well as on
  // disk.
  store->changePassword(pin(), pin("new-pin"));
  EXPECT_TRUE(store->verifyPassword(pin("new-pin")));
  EXPECT_FALSE(store->verifyPassword(pin()));
  // Cheap parameters are raised to the defaults; the salt is new.
  EXPECT_EQ(store->getKdfParams(), QRNKdfParams::defaults());
  const Bytes after = readBytes(path_);
  EXPECT_NE(Bytes(after.begin() + kSaltOffset, after.begin() + kSaltOffset + 32),
            Bytes(before.begin() + kSaltOffset, before.begin() + kSaltOffset + 32));

  EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }), qrnerr::kWrongPassword);
  auto reopened = QRNDataStore::open(path_, pin("new-pin"), false);
  expectContent(*reopened, content);
  EXPECT_EQ(reopened->getKdfParams(), QRNKdfParams::defaults());

  // The store keeps sealing under the new key.
  store->setLabel("after change");
  // A store that had resealed the file but kept the old key in memory would now write a file that
  // the new password does not open.
  store->commit();
  EXPECT_EQ(QRNDataStore::open(path_, pin("new-pin"), true)->getLabel(), "after change");
}

TEST_F(DataStoreTest, ReadOnlyStoresRefuseToWrite) {
  createStore(richContent());
  const Bytes before = readBytes(path_);
  auto store = QRNDataStore::open(path_, pin(), true);
  EXPECT_TRUE(store->isReadOnly());
  // Changes in memory are allowed on a read-only store. The refusal comes from commit() and
  // changePassword(), so a caller that only sets a value learns nothing of it.
  store->setLabel("changed");
  EXPECT_EQ(errorOf([&] { store->commit(); }), qrnerr::kFailed);
  EXPECT_EQ(errorOf([&] { store->changePassword(pin(), pin("other")); }), qrnerr::kFailed);
  EXPECT_EQ(readBytes(path_), before);

  // A store opened from bytes in memory is read-only too, without being asked to be: openImage()
  // takes no such argument and has no path to write to.
  auto image = QRNDataStore::openImage(QRNBuffer(before.data(), before.size()), pin());
  EXPECT_TRUE(image->isReadOnly());
  expectContent(*image, richContent());
  EXPECT_EQ(errorOf([&] { image->commit(); }), qrnerr::kFailed);
}

TEST_F(DataStoreTest, CreateRefusesExistingFilesAndBadParameters) {
  // One byte that is no key database at all: create() refuses because the name is in use, whatever
  // the file holds, and must leave the byte alone.
  writeBytes(path_, Bytes{'x'});
  EXPECT_EQ(errorOf([&] { QRNDataStore::create(path_, pin(), "", kCheap); }), qrnerr::kFailed);
  EXPECT_EQ(readBytes(path_), Bytes{'x'});

#ifndef _WIN32  // The Windows build makes no symbolic links.
  // A dangling symbolic link is a name in use too; its target is not made.
  const std::string link = dir_ + "/link.tok";
  const std::string target = dir_ + "/target.tok";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(errorOf([&] { QRNDataStore::create(link, pin(), "", kCheap); }), qrnerr::kFailed);
  EXPECT_FALSE(fs::exists(target));
#endif

  const std::string fresh = dir_ + "/fresh.tok";
  // In turn: N of 0, N that is no power of two, N = 2^21 with r = 8 (128 * 2097152 * 8 = 2 GiB), r
  // of 0 and p of 0. The same kind of limits apply to the headers of existing files, so create()
  // cannot make a file that open() would refuse for its parameters.
  for (const QRNKdfParams bad :
       {QRNKdfParams{0, 1, 1}, QRNKdfParams{24, 1, 1}, QRNKdfParams{1u << 21, 8, 1},
        QRNKdfParams{16, 0, 1}, QRNKdfParams{16, 1, 0}}) {
    EXPECT_EQ(errorOf([&] { QRNDataStore::create(fresh, pin(), "", bad); }), qrnerr::kFailed)
        << bad.n << " " << bad.r << " " << bad.p;
    // The parameters are checked before the file is made. Otherwise a failed create() would leave
    // a file behind, and the next try would fail because the name is in use.
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST_F(DataStoreTest, FilesAreMode0600WhateverTheUmask) {
#ifdef _WIN32
  // No modes nor umask: the file's access list lets the user alone in, also
  // after a commit put a new file in its place.
  auto store = createStore();
  EXPECT_EQ(qrntest::grantsOnlyTheUser(path_), std::optional<bool>(true));
  store->commit();
  EXPECT_EQ(qrntest::grantsOnlyTheUser(path_), std::optional<bool>(true));
#else
  // With a umask of 0 the system takes no bits away, so 0600 can only be the mode the store itself
  // asks for. The umask belongs to the whole process, which is why the test puts the old one back
  // at its end.
  const mode_t old = ::umask(0);
  auto store = createStore();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file's mode is widened on purpose. A commit that copied the old file's mode to its
  // replacement would keep 0644 and fail the check below.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  store->commit();
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
#endif
}

TEST_F(DataStoreTest, EveryCommitUsesAFreshNonce) {
  auto store = createStore(richContent());
  const Bytes first = readBytes(path_);
  store->commit();
  const Bytes second = readBytes(path_);
  // Equal content gives equal length, so the difference found below comes from sealing and not
  // from the items.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  // Commits go on using the same key, and authenticated encryption loses its guarantees when a
  // nonce is used twice under one key. Comparing the nonces themselves matters: the files would
  // also differ through the generation alone.
  EXPECT_NE(Bytes(first.begin() + kNonceOffset, first.begin() + kNonceOffset + 12),
            Bytes(second.begin() + kNonceOffset, second.begin() + kNonceOffset + 12));
  expectContent(*QRNDataStore::open(path_, pin(), true), richContent());
}

TEST_F(DataStoreTest, StaleTemporaryFilesAreRemovedUnlessAWriterHoldsThem) {
  auto store = createStore();
  // Six letters after ".tmp" is the form of the writer's own names. Cleaning up goes by this form,
  // so the name with "-keep" must survive although it begins with the same prefix.
  const std::string stale = path_ + ".tmpAAAAAA";
  const std::string held = path_ + ".tmpBBBBBB";
  const std::string unrelated = path_ + ".tmp-keep";  // not a name the writer makes
  writeBytes(stale, Bytes{1});
  writeBytes(held, Bytes{2});
  writeBytes(unrelated, Bytes{3});
#ifdef _WIN32
  // The writer's lock as Windows has it (the platform layer's stand-in for flock).
  qrnplatform::File lock;
  ASSERT_EQ(qrnplatform::openLockFile(held, lock), qrnplatform::OpenResult::kOpened);
  ASSERT_EQ(lock.tryLockExclusive(), qrnplatform::File::LockResult::kLocked);
#else
  const int fd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A lock taken with flock() belongs to the open file description and not to the process. The
  // commit below opens the file anew and so meets the lock although it runs in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
#endif
  store->commit();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(unrelated));
#ifdef _WIN32
  lock.close();
#else
  ::close(fd);
#endif
  // The lock ended with the descriptor, so the file now counts as left behind. It had to survive
  // the first commit only because its lock was held.
  store->commit();
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(unrelated));
}

// The two contents the killed writer alternates between.
std::pair<Content, Content> writerContents() {
  // The labels are what the parent uses to tell which content it found. The two also differ in
  // kind and number of items and in size (over 5000 bytes against a few hundred), so a mixture of
  // both would not pass as either.
  Content a;
  a.label = "A";
  a.keys.emplace_back(buf("key a"), buf(std::string(5000, 'a')), "ka", true);
  Content b;
  b.label = "B";
  b.certs.emplace_back(buf(std::string(200, 'b')), "cb", false);
  b.certs.emplace_back(buf("second"), "cb2", true);
  return {a, b};
}

// Commits the two contents by turns to the file args[0] until killed; one
// byte to the parent once the file is open.
int writerChild(const std::vector<std::string>& args) {
  const auto [a, b] = writerContents();
  try {
    auto store = QRNDataStore::open(args.at(0), pin(), false);
    const char ready = 1;
    // Sent only after open() has returned, so the parent's delay measures time spent in the commit
    // loop and not the start of the process or the key derivation.
    if (!qrntest::writeToParent(&ready, 1)) return 2;
    // Even turns write a and odd turns b. The loop has no end of its own: the process is either
    // killed or leaves through an exception, and then returns 1.
    for (unsigned i = 0;; ++i) {
      (i % 2 ? b : a).fill(*store);
      store->commit();
    }
  } catch (...) {
  }
  return 1;
}
// Ties the name to the function; ChildProcess below asks for the child by this same text, so the
// two have to be changed together.
const qrntest::ChildRegistration kWriterChild("datastore-writer", &writerChild);

// A writer killed at any moment leaves the old or the new file, never a torn
// one, and at most its own temporary file, which the next write removes.
TEST_F(DataStoreTest, KilledWriterLeavesOneOfTheTwoContents) {
  const auto [a, b] = writerContents();
  createStore(a);

  // Microseconds, spaced unevenly so that the kill lands at different points of a commit: before
  // the first one, in the middle of one or after many. Each round starts from the file the round
  // before left.
  for (const unsigned delay : {0u, 300u, 1000u, 3000u, 7000u, 15000u, 40000u}) {
    qrntest::ChildProcess child("datastore-writer", {path_});
    ASSERT_TRUE(child.started()) << child.error();
    char ready = 0;
    ASSERT_TRUE(child.receive(&ready, 1)) << "the writer did not open the file";
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    child.kill();
    // If the child ended by itself, a commit had failed and the round would prove nothing about
    // being killed.
    EXPECT_TRUE(child.wait().killed) << "writer ended by itself after " << delay << " us";

    auto store = QRNDataStore::open(path_, pin(), true);
    // Opening at all shows that the file is whole. The label then picks the content to compare
    // with, since either is right depending on whether the last replacement had taken place.
    expectContent(*store, store->getLabel() == "A" ? a : b);
    const auto left = temporaries();
    // At most one, even after several rounds: a writer makes one temporary file at a time, and its
    // commits clear away what a dead predecessor left.
    EXPECT_LE(left.size(), 1u) << "after " << delay << " us";
    for (const std::string& name : left) {
      // Its extension is ".tmp…", so the ".tok"/".token" name rules never
      // pick it up.
      EXPECT_EQ(qrn_extnname(name).rfind(".tmp", 0), 0u) << name;
    }
  }
  // A writable store, because it is the commit that cleans up. Opening and reading leave old
  // temporary files where they are.
  auto store = QRNDataStore::open(path_, pin(), false);
  store->commit();
  EXPECT_TRUE(temporaries().empty());
}

// ---------------------------------------------------------------------------
// One file, several readers and writers.

std::set<QRNBuffer> idsOf(const QRNDataStore& store) {
  // Puts the three kinds of item in one set, so its size also tells whether identifiers are
  // distinct across kinds: one shared by a key and a certificate would make the set smaller than
  // the number of items.
  std::set<QRNBuffer> ids;
  for (const auto& item : store.getKeyItems()) ids.insert(item.getId());
  for (const auto& item : store.getCertItems()) ids.insert(item.getId());
  for (const auto& item : store.getCertReqItems()) ids.insert(item.getId());
  return ids;
}

TEST_F(DataStoreTest, ItemsKeepTheirIdentifiersAndEveryWriteIsTheNextGeneration) {
  auto store = createStore(richContent());
  EXPECT_EQ(store->getGeneration(), 2u) << "created, then committed once";
  const std::set<QRNBuffer> ids = idsOf(*store);
  EXPECT_EQ(ids.size(), 5u);
  auto reopened = QRNDataStore::open(path_, pin(), false);
  EXPECT_EQ(idsOf(*reopened), ids);
  EXPECT_EQ(reopened->getGeneration(), 2u);
  EXPECT_TRUE(reopened->sameContentAs(*store));
  // This commit makes generation 3 and the password change makes 4. A password change therefore
  // counts as a write like any other, and it keeps the identifiers.
  reopened->commit();
  reopened->changePassword(pin(), pin("other"));
  EXPECT_EQ(QRNDataStore::open(path_, pin("other"), true)->getGeneration(), 4u);
  EXPECT_EQ(idsOf(*QRNDataStore::open(path_, pin("other"), true)), ids);
  // An identifier is an item's own.
  QRNCertItem twin(buf("twin"), "twin");
  // The certificate's bytes and label are new; only the identifier is taken. The refusal comes
  // when the item is added, before any write.
  twin.setId(store->getCertItems()[0].getId());
  EXPECT_EQ(errorOf([&] { store->addCertItem(twin); }), qrnerr::kFailed);
}

// What a second reader of the file learns from readIfChanged.
TEST_F(DataStoreTest, ReadIfChangedTellsSameChangedResealedAndDamaged) {
  const std::string other = dir_ + "/other.tok";
  // Made with the same password and the same parameters. The reader still answers wrong password
  // for it below, because it tries the key it holds and does not derive one for the file it finds.
  QRNDataStore::create(other, pin(), "other", kCheap);
  const struct {
    const char* name;
    std::function<void(QRNDataStore& writer)> change;
    int error;  // 0: a store of the new content (or null when unchanged)
    // True after any successful write, even of the same content: what counts is that the file was
    // written anew. Rows with an error leave it false, as the loop does not look at it for them.
    bool changed;
  } cases[] = {
      {"nothing written", [](QRNDataStore&) {}, 0, false},
      {"a commit of the same content", [](QRNDataStore& w) { w.commit(); }, 0, true},
      {"an item added",
       [](QRNDataStore& w) {
         w.addCertItem(QRNCertItem(buf("new cert"), "new"));
         w.commit();
       },
       0, true},
      {"a new password", [](QRNDataStore& w) { w.changePassword(pin(), pin("new")); },
       qrnerr::kWrongPassword, false},
      {"another key database in its place",
       // Its bytes written over the file (the Windows C++ library's copy_file
       // takes any two files of one drive for the same one).
       [&](QRNDataStore&) { writeBytes(path_, readBytes(other)); }, qrnerr::kWrongPassword, false},
      {"garbage in its place", [&](QRNDataStore&) { writeBytes(path_, Bytes(300, 0x42)); },
       qrnerr::kDataStoreUnusable, false},
      {"removed", [&](QRNDataStore&) { fs::remove(path_); }, qrnerr::kDataStoreUnusable, false},
  };
  for (const auto& c : cases) {
    // The earlier row left its file in place and create() refuses a name in use. After the row
    // that removes the file there is nothing to delete, which fs::remove() accepts.
    fs::remove(path_);
    createStore(richContent());
    // Two stores on one file, as two processes would have. The reader keeps the content and key of
    // this moment while the writer changes the file underneath it.
    auto reader = QRNDataStore::open(path_, pin(), false);
    auto writer = QRNDataStore::open(path_, pin(), false);
    c.change(*writer);
    std::unique_ptr<QRNDataStore> now;
    EXPECT_EQ(errorOf([&] { now = reader->readIfChanged(); }), c.error) << c.name;
    // After a throw no store was returned, so there is nothing further to compare.
    if (c.error != 0) continue;
    EXPECT_EQ(now != nullptr, c.changed) << c.name;
    if (now == nullptr) continue;
    EXPECT_TRUE(now->sameContentAs(*writer)) << c.name;
    EXPECT_EQ(now->getGeneration(), writer->getGeneration()) << c.name;
    // The new store writes with the held key, and is then the file.
    now->commit();
    EXPECT_EQ(now->readIfChanged(), nullptr) << c.name;
    EXPECT_NO_THROW(QRNDataStore::open(path_, pin(), true)) << c.name;
  }
}

// A first-version file is read with derived identifiers and written as the
// second version with the same identifiers.
TEST_F(DataStoreTest, FirstVersionFileIsWrittenAsSecondVersionKeepingItsItems) {
  // A copy, because the test commits and the original must stay a first-version file for the other
  // tests.
  fs::copy_file(QRN_TEST_DATA_DIR "/items-v1.kdb", path_);
  auto store = QRNDataStore::open(path_, pin("1234"), false);
  const std::set<QRNBuffer> ids = idsOf(*store);
  EXPECT_EQ(ids.size(), 3u);
  // The first version has no generation field, so such a file counts as generation 0 and its first
  // commit gives 1, as checked at the end.
  EXPECT_EQ(store->getGeneration(), 0u);
  // This store derives the identifiers by itself from the same bytes. If they depended on anything
  // random, references to an item would break each time the file was opened before its first
  // rewrite.
  EXPECT_EQ(idsOf(*QRNDataStore::open(path_, pin("1234"), true)), ids) << "stable";
  store->commit();
  const Bytes image = readBytes(path_);
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(image, path_).version, QRNDataStoreCodec::kVersion);
  auto again = QRNDataStore::open(path_, pin("1234"), true);
  EXPECT_EQ(idsOf(*again), ids);
  EXPECT_EQ(again->getGeneration(), 1u);
  EXPECT_TRUE(again->sameContentAs(*store));
}

// Holds the lock file args[0] until killed; one byte to the parent once it
// holds it.
int lockHolderChild(const std::vector<std::string>& args) {
  // The lock lasts as long as this object. It has to be taken before the byte is sent, since the
  // parent tries the lock as soon as that byte arrives.
  const QRNFileLock held(args.at(0));
  const char c = 1;
  if (!qrntest::writeToParent(&c, 1)) return 2;
  char end = 0;
  qrntest::readFromParent(&end, 1);  // the parent never writes: until killed
  return 0;
}
const qrntest::ChildRegistration kLockHolderChild("datastore-lock-holder", &lockHolderChild);

TEST_F(DataStoreTest, LockFileIsExclusiveAcrossProcessesAndRefusesOddFiles) {
  const std::string lockPath = QRNDataStore::lockPathOf(path_);
  EXPECT_EQ(lockPath, path_ + ".lock");
  qrntest::ChildProcess child("datastore-lock-holder", {lockPath});
  ASSERT_TRUE(child.started()) << child.error();
  char c = 0;
  ASSERT_TRUE(child.receive(&c, 1));
  EXPECT_EQ(errorOf([&] { QRNFileLock busy(lockPath, 50); }), qrnerr::kFailed)
      << "held by another process";
  // The holder dies: its lock goes with it, the stale file stays harmless.
  child.kill();
  // Waits until the process is really gone, because its lock is released only then; trying
  // straight after the kill could still find it held.
  child.wait();
  // The lock file from the dead holder still exists. That it can be locked again shows that the
  // lock is what counts and not the presence of the file.
  EXPECT_NO_THROW(QRNFileLock again(lockPath, 50));
  // The directory is tried on all platforms; the symbolic link and the FIFO join it where the
  // system has them.
  std::vector<std::string> odds{dir_ + "/dir.lock"};
  ASSERT_TRUE(fs::create_directory(odds[0]));
#ifdef _WIN32  // No modes, FIFOs nor symbolic links in the Windows build.
  EXPECT_EQ(qrntest::grantsOnlyTheUser(lockPath), std::optional<bool>(true));
#else
  EXPECT_EQ(::stat(lockPath.c_str(), &st_), 0);
  EXPECT_EQ(st_.st_mode & 0777, 0600u);

  const std::string link = dir_ + "/link.lock";
  const std::string fifo = dir_ + "/fifo.lock";
  // The link leads to a lock file that was locked without trouble a moment ago, so a refusal can
  // only be due to the link itself.
  ASSERT_EQ(::symlink(lockPath.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  odds.push_back(link);
  odds.push_back(fifo);
#endif
  for (const std::string& odd : odds) {
    EXPECT_EQ(errorOf([&] { QRNFileLock refused(odd, 50); }), qrnerr::kFailed) << odd;
  }
}

// ---------------------------------------------------------------------------
// The body codec, byte by byte.

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// A length as a big-endian u32 followed by the bytes: field("lbl") is 00 00 00 03 6C 62 6C, and
// field("") is four zero bytes. An empty field therefore looks exactly like a count of 0.
Bytes field(const std::string& s) {
  Bytes out = u32(static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
// The same encoding for raw bytes, used for identifiers and attribute entries.
Bytes field(const Bytes& b) {
  Bytes out = u32(static_cast<uint32_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Puts the parts one behind the other and adds no lengths, so results can be nested and extended,
// as in cat({empty, Bytes{0}}).
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DataStoreCodec, BodyLayout) {
  const Bytes idK(16, 0x01), idC(16, 0x02), idR(16, 0x03);
  // Written by hand, so that the encoder and decoder cannot agree on a common mistake. After the
  // label come three lists, each led by its count. A key is identifier, label, trust byte, key,
  // certificate, attributes; a certificate lacks the key; a request has identifier, label, request
  // info, private key, attributes and no trust byte.
  const Bytes body = cat({field("lbl"), u32(1),        field(idK),    field("k"),    Bytes{1},
                          field("KEY"), field("CERT"), field("AK"),   u32(1),        field(idC),
                          field("c"),   Bytes{0},      field("C2"),   field(""),     u32(1),
                          field(idR),   field("r"),    field("INFO"), field("RKEY"), field("AR")});
  const auto store = QRNDataStoreCodec::decodeBody(body, "test body");
  EXPECT_EQ(store->getLabel(), "lbl");
  ASSERT_EQ(store->getKeyItems().size(), 1u);
  EXPECT_EQ(store->getKeyItems()[0].getId(), QRNBuffer(idK.data(), idK.size()));
  EXPECT_EQ(store->getKeyItems()[0].getLabel(), "k");
  EXPECT_TRUE(store->getKeyItems()[0].isTrusted());
  EXPECT_EQ(store->getKeyItems()[0].getKey(), buf("KEY"));
  EXPECT_EQ(store->getKeyItems()[0].getCertificate(), buf("CERT"));
  EXPECT_EQ(store->getKeyItems()[0].getAttributes(), buf("AK"));
  ASSERT_EQ(store->getCertItems().size(), 1u);
  EXPECT_EQ(store->getCertItems()[0].getId(), QRNBuffer(idC.data(), idC.size()));
  EXPECT_FALSE(store->getCertItems()[0].isTrusted());
  EXPECT_EQ(store->getCertItems()[0].getCertificate(), buf("C2"));
  ASSERT_EQ(store->getCertReqItems().size(), 1u);
  EXPECT_EQ(store->getCertReqItems()[0].getCertificationRequestInfo(), buf("INFO"));
  EXPECT_EQ(store->getCertReqItems()[0].getPrivateKey(), buf("RKEY"));
  EXPECT_EQ(store->getCertReqItems()[0].getAttributes(), buf("AR"));
  EXPECT_TRUE(store->isReadOnly());

  // The encoding is canonical: decoding and encoding gives the same bytes.
  const QRNBuffer again = QRNDataStoreCodec::encodeBody(*store);
  EXPECT_EQ(Bytes(again.getValue(), again.getValue() + again.getLength()), body);
  // The encoded body holds private keys in the clear, so the buffer has to carry the sensitive
  // mark just as the keys inside it do.
  EXPECT_TRUE(again.isSensitive());
}

// A first-version body has no identifiers: each item gets one from its kind,
// position and bytes, the same at every reading, different between items.
TEST(DataStoreCodec, FirstVersionItemsGetStableIdentifiers) {
  // The layout of the current body without identifiers and attributes. The two key items are the
  // same byte for byte, so only their position can tell them apart.
  const Bytes body = cat({field("lbl"), u32(2), field("k"), Bytes{1}, field("KEY"), field("CERT"),
                          field("k"), Bytes{1}, field("KEY"), field("CERT"), u32(1), field("c"),
                          Bytes{0}, field("C2"), u32(1), field("r"), field("INFO"), field("RKEY")});
  const auto a = QRNDataStoreCodec::decodeBody(body, "v1", QRNDataStoreCodec::kFirstVersion);
  const auto b = QRNDataStoreCodec::decodeBody(body, "v1", QRNDataStoreCodec::kFirstVersion);
  ASSERT_EQ(a->getKeyItems().size(), 2u);
  std::set<QRNBuffer> ids;
  for (const auto* store : {a.get(), b.get()}) {
    for (const auto& item : store->getKeyItems()) ids.insert(item.getId());
    for (const auto& item : store->getCertItems()) ids.insert(item.getId());
    for (const auto& item : store->getCertReqItems()) ids.insert(item.getId());
  }
  // Eight identifiers go into the set, four from each reading. Four remain when both readings
  // agree and no two items share one. Fewer would mean that the two equal keys collided, more that
  // the readings differ.
  EXPECT_EQ(ids.size(), 4u) << "two equal items at two positions differ; readings agree";
  for (const QRNBuffer& id : ids) EXPECT_EQ(id.getLength(), QRNStoreItem::kIdLength);
  EXPECT_TRUE(a->sameContentAs(*b));
}

TEST(DataStoreCodec, MalformedBodiesAreUnusable) {
  constexpr uint16_t v1 = QRNDataStoreCodec::kFirstVersion;
  constexpr uint16_t v2 = QRNDataStoreCodec::kVersion;
  // Sixteen zero bytes: an empty label and three counts of 0. Both versions accept it, so the rows
  // built from it are refused for their one change and not for the base.
  const Bytes empty = cat({field(""), u32(0), u32(0), u32(0)});
  ASSERT_NO_THROW(QRNDataStoreCodec::decodeBody(empty, "b", v1));
  ASSERT_NO_THROW(QRNDataStoreCodec::decodeBody(empty, "b", v2));
  const Bytes id(16, 7);
  const struct {
    const char* name;
    uint16_t version;
    Bytes body;
  } cases[] = {
      {"nothing", v2, {}},
      {"trailing byte", v2, cat({empty, Bytes{0}})},
      {"label longer than the body", v2, cat({u32(100), Bytes(10, 'x'), u32(0), u32(0), u32(0)})},
      {"label length 2^32-1", v2, cat({u32(0xFFFFFFFF), u32(0), u32(0), u32(0)})},
      {"count without items", v2, cat({field(""), u32(0xFFFFFFFF), u32(0), u32(0)})},
      {"trust flag 2", v2,
       cat({field(""), u32(1), field(id), field("k"), Bytes{2}, field("K"), field("C"), field(""),
            u32(0), u32(0)})},
      {"trust flag 2 (first version)", v1,
       cat({field(""), u32(1), field("k"), Bytes{2}, field("K"), field("C"), u32(0), u32(0)})},
      {"key item cut in its certificate", v1,
       cat({field(""), u32(1), field("k"), Bytes{0}, field("K"), u32(5), Bytes{'C'}})},
      {"missing request count", v2, cat({field(""), u32(0), u32(0)})},
      {"item identifier of 15 bytes", v2,
       cat({field(""), u32(0), u32(1), field(Bytes(15, 7)), field("c"), Bytes{0}, field("C"),
            field(""), u32(0)})},
      {"two items under one identifier", v2,
       cat({field(""), u32(0), u32(2), field(id), field("c"), Bytes{0}, field("C"), field(""),
            field(id), field("d"), Bytes{0}, field("D"), field(""), u32(0)})},
      {"certificate item without its attributes", v2,
       cat({field(""), u32(0), u32(1), field(id), field("c"), Bytes{0}, field("C"), u32(0)})},
      {"unknown version", 4, empty},
  };
  // A label length of 2^32-1 would wrap to 3 if the four bytes of the length field were added in
  // 32 bits, and would then seem to fit. A count of 2^32-1 must likewise be held against the bytes
  // that are left. The row for version 4 uses the valid empty body, so only the version number can
  // be the reason.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { QRNDataStoreCodec::decodeBody(c.body, "b", c.version); }),
              qrnerr::kDataStoreUnusable)
        << c.name;
  }
}

// A file written by the first version of the format, kept in the fuzz seed
// corpus: later versions must still read it.
TEST(DataStoreFixture, FirstVersionFileStillOpens) {
  const std::string path = QRN_TEST_DATA_DIR "/items-v1.kdb";
  // Opened read-only because the file is part of the test data. The parameters checked below come
  // from its header; the caller of open() gives none.
  const auto store = QRNDataStore::open(path, pin("1234"), true);
  EXPECT_EQ(store->getLabel(), "fixture");
  EXPECT_EQ(store->getKdfParams(), kCheap);
  ASSERT_EQ(store->getKeyItems().size(), 1u);
  EXPECT_EQ(store->getKeyItems()[0].getLabel(), "rsa key");
  EXPECT_TRUE(store->getKeyItems()[0].isTrusted());
  ASSERT_EQ(store->getCertItems().size(), 1u);
  EXPECT_EQ(store->getCertItems()[0].getLabel(), "EC Zertifikat \xc3\xbc");
  EXPECT_FALSE(store->getCertItems()[0].isTrusted());
  ASSERT_EQ(store->getCertReqItems().size(), 1u);
  EXPECT_EQ(store->getCertReqItems()[0].getLabel(), "ed request");
  // DER SEQUENCEs as stored.
  EXPECT_EQ(store->getKeyItems()[0].getKey().getValue()[0], 0x30);
  EXPECT_EQ(store->getKeyItems()[0].getCertificate().getValue()[0], 0x30);
  EXPECT_EQ(store->getCertReqItems()[0].getCertificationRequestInfo().getValue()[0], 0x30);
}

// ---------------------------------------------------------------------------
// The public section (format version 3): the items without their keys, in
// the clear between header and ciphertext.

constexpr size_t kV3HeaderLength = kHeaderLength + 4;  // + public section length
// The same place in versions 2 and 3; the new length field comes after it.
constexpr size_t kBodyLengthOffset = 115;
// In version 2 the checksum starts here. Version 3 puts the four bytes of the section length in
// its place and moves the checksum to 123, so code that patches this offset must first know the
// version.
constexpr size_t kPublicLengthOffset = 119;
using Attributes = QRNItemAttributes;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
QRNBuffer bufOf(const Bytes& b) { return QRNBuffer(b.data(), b.size()); }
Bytes bytesOf(const QRNBuffer& b) { return Bytes(b.getValue(), b.getValue() + b.getLength()); }

// One attribute entry: object class, type, value.
Bytes entry(uint8_t objectClass, uint32_t type, const Bytes& value) {
  // One byte of class, four of type, then a value with its own length: an entry with a value of
  // one byte takes 1 + 4 + 4 + 1 = 10 bytes. Entries follow each other without a count.
  return cat({Bytes{objectClass}, u32(type), field(value)});
}
const Bytes kPrivateFlag{1};

bool contains(const Bytes& haystack, const std::string& needle) {
  // Works on bytes, so a text with a NUL inside is found as a whole. An empty needle counts as
  // found in any image that is not empty, so callers should pass real text.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

Bytes sectionOf(const Bytes& image) {
  // The section begins right behind the header, whose own length field says where that is. The
  // password plays no part in this.
  const auto h = QRNDataStoreCodec::parseHeader(image, "image");
  const auto start = image.begin() + static_cast<long>(h.headerLength);
  return Bytes(start, start + static_cast<long>(h.publicLength));
}

// The image with another public section: length field and checksum
// rewritten, ciphertext and tag as they were.
Bytes withSection(const Bytes& image, const Bytes& section) {
  const auto h = QRNDataStoreCodec::parseHeader(image, "image");
  Bytes out(image.begin(), image.begin() + static_cast<long>(h.headerLength));
  out.insert(out.end(), section.begin(), section.end());
  out.insert(out.end(), image.begin() + static_cast<long>(h.ciphertextOffset()), image.end());
  // The length must be in place before the checksum is computed, because it lies within the
  // covered bytes. The result is a file whose header is right in itself while the tag still
  // belongs to the old section.
  put32(out, kPublicLengthOffset, static_cast<uint32_t>(section.size()));
  fixChecksum(out, h.headerLength);
  return out;
}

// richContent with attributes: entries of certificates and public keys the
// section shows, entries of private keys it must not carry.
struct AttributedContent {
  Content content = richContent();
  // What should be left of the first key's attributes: in the constructor an entry of the private
  // key stands between these two and has to be dropped, with the order of the others kept.
  Bytes keyPublic = cat({entry(Attributes::kCertificate, 0x3, text("cert of k1")),
                         entry(Attributes::kPublicKey, 0x102, text("public id"))});
  // A flag of 0, so this certificate says outright that it is public and has to appear in the
  // section with the entry intact.
  Bytes certPublic = entry(Attributes::kCertificate, Attributes::kPrivateType, Bytes{0});
  Bytes requestPublic = entry(Attributes::kPublicKey, 0x102, text("request id"));

  AttributedContent() {
    // Only the first key and the first certificate get attributes. The second ones stay without,
    // so the tests also meet items with an empty attribute field.
    content.keys[0].setAttributes(bufOf(
        cat({entry(Attributes::kCertificate, 0x3, text("cert of k1")),
             entry(Attributes::kPrivateKey, 0x3, text("private key label k1")),
             entry(Attributes::kPublicKey, 0x102, text("public id"))})));
    content.certs[0].setAttributes(bufOf(certPublic));
    content.requests[0].setAttributes(bufOf(
        cat({entry(Attributes::kPrivateKey, 0x103, kPrivateFlag), requestPublic,
             entry(Attributes::kPrivateKey, 0x3, text("private key label r1"))})));
  }
};

TEST_F(DataStoreTest, PublicSectionHoldsTheItemsWithoutTheirKeys) {
  const AttributedContent a;
  auto store = createStore(a.content);
  // Only sets what the next commit writes. The file made by createStore() is version 2 until then.
  store->setPublicSection(true);
  store->commit();
  const Bytes image = readBytes(path_);
  const auto header = QRNDataStoreCodec::parseHeader(image, path_);
  EXPECT_EQ(header.version, QRNDataStoreCodec::kPublicSectionVersion);
  EXPECT_EQ(header.headerLength, kV3HeaderLength);
  EXPECT_EQ(image.size(), kV3HeaderLength + header.publicLength + header.bodyLength +
                              QRNDataStoreCodec::kTagLength);

  const auto view = QRNDataStore::openPublic(path_);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->hasPublicSection());
  EXPECT_TRUE(view->isReadOnly());
  EXPECT_EQ(view->getLabel(), "") << "the token label is not public";
  const auto& keys = view->getKeyItems();
  ASSERT_EQ(keys.size(), 2u);
  for (size_t i = 0; i < keys.size(); ++i) {
    // The identifiers in the view are those of the full store, which lets a caller match an item
    // seen without the password to the same item after it has been given.
    EXPECT_EQ(keys[i].getId(), store->getKeyItems()[i].getId()) << i;
    EXPECT_EQ(keys[i].getLabel(), a.content.keys[i].getLabel()) << i;
    EXPECT_EQ(keys[i].isTrusted(), a.content.keys[i].isTrusted()) << i;
    EXPECT_EQ(keys[i].getCertificate(), a.content.keys[i].getCertificate()) << i;
    // The field is empty and not filled with something else, so a caller can tell an item of the
    // public view from one with its key.
    EXPECT_TRUE(keys[i].getKey().isEmpty()) << i;
  }
  EXPECT_EQ(bytesOf(keys[0].getAttributes()), a.keyPublic);
  EXPECT_TRUE(keys[1].getAttributes().isEmpty());
  const auto& certs = view->getCertItems();
  ASSERT_EQ(certs.size(), 2u);
  for (size_t i = 0; i < certs.size(); ++i) {
    EXPECT_EQ(certs[i].getId(), store->getCertItems()[i].getId()) << i;
    EXPECT_EQ(certs[i].getLabel(), a.content.certs[i].getLabel()) << i;
    EXPECT_EQ(certs[i].isTrusted(), a.content.certs[i].isTrusted()) << i;
    EXPECT_EQ(certs[i].getCertificate(), a.content.certs[i].getCertificate()) << i;
  }
  EXPECT_EQ(bytesOf(certs[0].getAttributes()), a.certPublic);
  const auto& requests = view->getCertReqItems();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].getId(), store->getCertReqItems()[0].getId());
  EXPECT_EQ(requests[0].getLabel(), "r1");
  EXPECT_EQ(requests[0].getCertificationRequestInfo(), buf("request info"));
  EXPECT_TRUE(requests[0].getPrivateKey().isEmpty());
  EXPECT_EQ(bytesOf(requests[0].getAttributes()), a.requestPublic);
  EXPECT_EQ(errorOf([&] { view->commit(); }), qrnerr::kFailed);

  // What is not public is nowhere in the clear.
  for (const std::string& secret :
       {std::string("key\0one", 7), std::string("key two"), std::string("request key"),
        std::string("private key label k1"), std::string("private key label r1"),
        a.content.label}) {
    // The search covers the whole file, ciphertext included, so a body written without encryption
    // would be found out as well as a section that carries too much.
    EXPECT_FALSE(contains(image, secret)) << secret;
  }

  // The PIN opens all of it, and the store goes on writing the section.
  auto full = QRNDataStore::open(path_, pin(), false);
  EXPECT_TRUE(full->hasPublicSection());
  expectContent(*full, a.content);
  EXPECT_EQ(full->getKeyItems()[0].getAttributes(), a.content.keys[0].getAttributes());
  EXPECT_EQ(full->getCertReqItems()[0].getAttributes(), a.content.requests[0].getAttributes());
  full->commit();
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kPublicSectionVersion);
}

TEST_F(DataStoreTest, FilesWithoutPublicSectionGiveNoPublicView) {
  auto store = createStore(richContent());
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(readBytes(path_), path_).version,
            QRNDataStoreCodec::kVersion);
  // A file without a section is in order, so the answer is null and no exception. A missing or
  // unreadable file throws, as the end of this test shows; callers have to handle both.
  EXPECT_EQ(QRNDataStore::openPublic(path_), nullptr);
  EXPECT_FALSE(QRNDataStore::open(path_, pin(), true)->hasPublicSection());

  // Switched on and off again: the next commit writes version 2.
  store->setPublicSection(true);
  store->commit();
  ASSERT_NE(QRNDataStore::openPublic(path_), nullptr);
  store->setPublicSection(false);
  store->commit();
  EXPECT_EQ(QRNDataStore::openPublic(path_), nullptr);
  EXPECT_FALSE(QRNDataStore::open(path_, pin(), true)->hasPublicSection());

  EXPECT_EQ(QRNDataStore::openPublic(QRN_TEST_DATA_DIR "/items-v1.kdb"), nullptr);

  const std::string missing = dir_ + "/missing.tok";
  EXPECT_EQ(errorOf([&] { QRNDataStore::openPublic(missing); }), qrnerr::kDataStoreUnusable);
  writeBytes(path_, Bytes(300, 0x42));
  EXPECT_EQ(errorOf([&] { QRNDataStore::openPublic(path_); }), qrnerr::kDataStoreUnusable);
}

// CKA_PRIVATE true on an item's certificate or public key keeps the whole
// item out of the section; nothing else does.
TEST_F(DataStoreTest, ItemsWithAPrivatePublicObjectStayOutOfTheSection) {
  // Only a value of exactly one byte that is not 0 marks an object private, so 1 and 0x80 hide the
  // item while the two bytes 1, 1 do not. The class matters too: the flag on a private key hides
  // nothing, since that entry never reaches the section anyway.
  const struct {
    const char* name;
    Bytes attributes;
    bool shown;
  } cases[] = {
      {"no attributes", {}, true},
      {"certificate private", entry(Attributes::kCertificate, Attributes::kPrivateType, {1}),
       false},
      {"public key private", entry(Attributes::kPublicKey, Attributes::kPrivateType, {1}), false},
      {"certificate private (flag 0x80)",
       entry(Attributes::kCertificate, Attributes::kPrivateType, {0x80}), false},
      {"marked private after other entries",
       cat({entry(Attributes::kCertificate, 0x3, text("x")),
            entry(Attributes::kPrivateKey, Attributes::kPrivateType, {0}),
            entry(Attributes::kPublicKey, Attributes::kPrivateType, {1})}),
       false},
      {"certificate explicitly public",
       entry(Attributes::kCertificate, Attributes::kPrivateType, {0}), true},
      {"only the private key private",
       entry(Attributes::kPrivateKey, Attributes::kPrivateType, {1}), true},
      {"flag of two bytes", entry(Attributes::kCertificate, Attributes::kPrivateType, {1, 1}),
       true},
      {"another type with value 1", entry(Attributes::kCertificate, 0x1, {1}), true},
  };
  auto store = createStore();
  store->setPublicSection(true);
  std::vector<std::vector<QRNBuffer>> ids;  // per case: key, certificate, request item
  // Each row's attributes go on one item of all three kinds, so the rule is tried in each list.
  // All rows share one store and one commit; the row's name is the label.
  for (const auto& c : cases) {
    QRNKeyCertItem key(buf("key"), buf("cert"), c.name);
    QRNCertItem cert(buf("cert"), c.name);
    QRNKeyCertReqItem request(buf("info"), buf("key"), c.name);
    key.setAttributes(bufOf(c.attributes));
    cert.setAttributes(bufOf(c.attributes));
    request.setAttributes(bufOf(c.attributes));
    store->addKeyItem(key);
    store->addCertItem(cert);
    store->addCertReqItem(request);
    // Read back from the store and not from the local objects, which were handed over before this
    // and are not the store's own items.
    ids.push_back({store->getKeyItems().back().getId(), store->getCertItems().back().getId(),
                   store->getCertReqItems().back().getId()});
  }
  store->commit();
  const auto view = QRNDataStore::openPublic(path_);
  ASSERT_NE(view, nullptr);
  const auto full = QRNDataStore::open(path_, pin(), true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const QRNBuffer& id : ids[i]) {
      EXPECT_EQ(view->hasItem(id), cases[i].shown) << cases[i].name;
      // The item left out of the section must still be in the body. Without this check, an item
      // lost altogether would look the same as one hidden on purpose.
      EXPECT_TRUE(full->hasItem(id)) << cases[i].name;
    }
  }
}

// The section is read without the password and therefore not authenticated
// by openPublic; open with the password refuses every change to it.
TEST_F(DataStoreTest, ChangedPublicSectionIsRefusedWithThePassword) {
  auto store = createStore(AttributedContent().content);
  store->setPublicSection(true);
  store->commit();
  const Bytes good = readBytes(path_);
  const Bytes section = sectionOf(good);
  // Decodes the good section, changes it as a store and encodes it again. The result is well
  // formed, so openPublic() cannot object to it and only the password can show the change.
  auto reencoded = [&](const std::function<void(QRNDataStore&)>& change) {
    auto view = QRNDataStoreCodec::decodePublicSection(section, "section");
    change(*view);
    return bytesOf(QRNDataStoreCodec::encodePublicSection(*view));
  };
  // Moves the border between section and ciphertext by delta bytes and keeps their sum, so the
  // file length still fits. With +1 the section ends in a stray byte of ciphertext, with -1 its
  // last byte is missing; in both cases the section no longer decodes.
  auto lengths = [](Bytes& b, int delta) {
    const auto h = QRNDataStoreCodec::parseHeader(b, "image");
    put32(b, kPublicLengthOffset, static_cast<uint32_t>(h.publicLength + delta));
    put32(b, kBodyLengthOffset, static_cast<uint32_t>(h.bodyLength - delta));
    fixChecksum(b, h.headerLength);
  };
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
    int publicError;          // of openPublic
    std::string certificate;  // openPublic shows a certificate item with it
  } cases[] = {
      {"a certificate byte flipped",
       [&](Bytes& b) {
         const std::string lone = "lone cert";
         auto at = std::search(b.begin(), b.end(), lone.begin(), lone.end());
         // Guards the write below: a text that was not found gives end(), which must not be
         // dereferenced. The certificate is found because the section holds it in the clear; 'l'
         // is 0x6C, and with the lowest bit flipped 0x6D, 'm'.
         ASSERT_NE(at, b.end());
         *at ^= 0x01;
       },
       0, "mone cert"},
      {"a certificate item added",
       [&](Bytes& b) {
         b = withSection(b, reencoded([](QRNDataStore& v) {
           v.addCertItem(QRNCertItem(buf("planted cert"), "planted", true));
         }));
       },
       0, "planted cert"},
      {"the certificate items removed",
       [&](Bytes& b) { b = withSection(b, reencoded([](QRNDataStore& v) { v.deleteCertItems(); })); },
       0, ""},
      {"section length one more, body one less", [&](Bytes& b) { lengths(b, 1); },
       qrnerr::kDataStoreUnusable, ""},
      {"section length one less, body one more", [&](Bytes& b) { lengths(b, -1); },
       qrnerr::kDataStoreUnusable, ""},
      {"last section byte cut",
       [&](Bytes& b) { b = withSection(b, Bytes(section.begin(), section.end() - 1)); },
       qrnerr::kDataStoreUnusable, ""},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    c.change(bad);
    // A change that did nothing would leave a good file, and the row would then fail for a
    // misleading reason.
    ASSERT_NE(bad, good) << c.name;
    writeBytes(path_, bad);
    std::unique_ptr<QRNDataStore> view;
    EXPECT_EQ(errorOf([&] { view = QRNDataStore::openPublic(path_); }), c.publicError) << c.name;
    if (!c.certificate.empty() && view != nullptr) {
      bool shown = false;
      for (const auto& item : view->getKeyItems()) shown |= item.getCertificate() == buf(c.certificate);
      for (const auto& item : view->getCertItems()) shown |= item.getCertificate() == buf(c.certificate);
      EXPECT_TRUE(shown) << c.name;
    }
    std::string message;
    // The same answer for all rows, also for those whose section openPublic() accepts. Sealing
    // covers the section, so a change to it breaks the file even though the ciphertext is
    // untouched.
    EXPECT_EQ(errorOf([&] { QRNDataStore::open(path_, pin(), true); }, &message),
              qrnerr::kDataStoreUnusable)
        << c.name;
    EXPECT_NE(message.find(path_), std::string::npos) << message;
  }
  // The untouched bytes open again from the same path, so the refusals above were due to the
  // changes.
  writeBytes(path_, good);
  EXPECT_NO_THROW(QRNDataStore::open(path_, pin(), true));
}

// A writer holding the password could seal a section that its body does not
// give: the section is authentic, yet not what the token holds.
TEST_F(DataStoreTest, AuthenticSectionThatIsNotTheBodysIsRefused) {
  auto store = createStore(AttributedContent().content);
  const QRNBuffer body = QRNDataStoreCodec::encodeBody(*store);
  QRNBuffer section = QRNDataStoreCodec::encodePublicSection(*store);
  const QRNBuffer image = QRNDataStoreCodec::sealBody(body.get(), pin(), kCheap, &section);
  // The same steps with the matching section are accepted. The refusal further down is therefore
  // due to the added certificate and not to sealing by hand.
  EXPECT_NO_THROW(QRNDataStore::openImage(image, pin()));
  auto view = QRNDataStoreCodec::decodePublicSection(section.get(), "section");
  view->addCertItem(QRNCertItem(buf("planted cert"), "planted"));
  section = QRNDataStoreCodec::encodePublicSection(*view);
  // Sealed with the right password, so the tag fits the added certificate too. Only deriving the
  // section from the body again and comparing the two can find it.
  const QRNBuffer planted =
      QRNDataStoreCodec::sealBody(body.get(), pin(), kCheap, &section);
  std::string message;
  EXPECT_EQ(errorOf([&] { QRNDataStore::openImage(planted, pin()); }, &message),
            qrnerr::kDataStoreUnusable);
  // The error number is the same as for a broken tag, so the text is needed to show that the
  // comparison was what refused.
  EXPECT_NE(message.find("public section does not match the body"), std::string::npos) << message;
}

TEST_F(DataStoreTest, PasswordChangeAndReadIfChangedKeepThePublicSection) {
  auto store = createStore(AttributedContent().content);
  // Opened while the file is still version 2, so this store begins without a section and has to
  // take the setting over from the file it re-reads.
  auto reader = QRNDataStore::open(path_, pin(), false);
  EXPECT_FALSE(reader->hasPublicSection());
  store->setPublicSection(true);
  store->commit();
  // The reader of the second-version file learns of the section.
  auto now = reader->readIfChanged();
  ASSERT_NE(now, nullptr);
  EXPECT_TRUE(now->hasPublicSection());
  EXPECT_TRUE(now->sameContentAs(*store));

  const Bytes section = sectionOf(readBytes(path_));
  store->changePassword(pin(), pin("new"));
  const Bytes resealed = readBytes(path_);
  EXPECT_EQ(QRNDataStoreCodec::parseHeader(resealed, path_).version,
            QRNDataStoreCodec::kPublicSectionVersion);
  // The password change gives a new salt and new ciphertext, but the section depends on the items
  // alone. Equal bytes also mean that it is encoded in one fixed way.
  EXPECT_EQ(sectionOf(resealed), section) << "same content, same section";
  auto writer = QRNDataStore::open(path_, pin("new"), false);
  EXPECT_TRUE(writer->hasPublicSection());

  // A second process re-reads the next commit, and writes it on with the
  // section.
  auto second = QRNDataStore::open(path_, pin("new"), false);
  writer->addCertItem(QRNCertItem(buf("added later"), "later"));
  writer->commit();
  auto again = second->readIfChanged();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->hasPublicSection());
  // A store that came from readIfChanged() now writes. Nobody called setPublicSection() on it, so
  // the section below exists only if the setting was carried over.
  again->setLabel("relabelled");
  again->commit();
  const auto view = QRNDataStore::openPublic(path_);
  ASSERT_NE(view, nullptr);
  // The two certificates of richContent() and the added one, which comes last because order is
  // kept from one write to the next.
  ASSERT_EQ(view->getCertItems().size(), 3u);
  EXPECT_EQ(view->getCertItems()[2].getCertificate(), buf("added later"));
}

// A public section byte by byte, and its derivation from a body.
TEST(DataStoreCodec, PublicSectionLayout) {
  const Bytes idK(16, 0x01), idC(16, 0x02), idR(16, 0x03);
  const Bytes certEntry = entry(Attributes::kCertificate, 0x3, text("L"));
  const Bytes keyEntry = entry(Attributes::kPublicKey, 0x102, text("I"));
  const Bytes privateEntry = entry(Attributes::kPrivateKey, 0x3, text("P"));
  // The layout of the body without the token label, the key of a key item and the private key of a
  // request. Identifiers, trust bytes and counts stay as they are.
  const Bytes section = cat({u32(1), field(idK), field("k"), Bytes{1}, field("CERT"),
                             field(certEntry), u32(1), field(idC), field("c"), Bytes{0},
                             field("C2"), field(""), u32(1), field(idR), field("r"), field("INFO"),
                             field(keyEntry)});
  const auto store = QRNDataStoreCodec::decodePublicSection(section, "section");
  EXPECT_TRUE(store->isReadOnly());
  EXPECT_TRUE(store->hasPublicSection());
  EXPECT_EQ(store->getLabel(), "");
  ASSERT_EQ(store->getKeyItems().size(), 1u);
  EXPECT_EQ(store->getKeyItems()[0].getId(), bufOf(idK));
  EXPECT_EQ(store->getKeyItems()[0].getLabel(), "k");
  EXPECT_TRUE(store->getKeyItems()[0].isTrusted());
  EXPECT_TRUE(store->getKeyItems()[0].getKey().isEmpty());
  EXPECT_EQ(store->getKeyItems()[0].getCertificate(), buf("CERT"));
  EXPECT_EQ(bytesOf(store->getKeyItems()[0].getAttributes()), certEntry);
  ASSERT_EQ(store->getCertItems().size(), 1u);
  EXPECT_EQ(store->getCertItems()[0].getId(), bufOf(idC));
  EXPECT_FALSE(store->getCertItems()[0].isTrusted());
  EXPECT_EQ(store->getCertItems()[0].getCertificate(), buf("C2"));
  ASSERT_EQ(store->getCertReqItems().size(), 1u);
  EXPECT_EQ(store->getCertReqItems()[0].getId(), bufOf(idR));
  EXPECT_EQ(store->getCertReqItems()[0].getCertificationRequestInfo(), buf("INFO"));
  EXPECT_TRUE(store->getCertReqItems()[0].getPrivateKey().isEmpty());
  EXPECT_EQ(bytesOf(store->getCertReqItems()[0].getAttributes()), keyEntry);
  EXPECT_EQ(bytesOf(QRNDataStoreCodec::encodePublicSection(*store)), section) << "canonical";

  // The body of the same items, with keys, the token label, private-key
  // entries and one item marked private, gives exactly that section.
  const Bytes idHidden(16, 0x04);
  // Differs from the section in what must disappear: the token label, "KEY", "RKEY" and the
  // private-key entries, one before and one behind the entry that stays. The second certificate is
  // marked private, so the count of 2 here has to become 1 in the section and not merely lose an
  // item.
  const Bytes body = cat(
      {field("token"), u32(1), field(idK), field("k"), Bytes{1}, field("KEY"), field("CERT"),
       field(cat({privateEntry, certEntry})), u32(2), field(idC), field("c"), Bytes{0},
       field("C2"), field(""), field(idHidden), field("h"), Bytes{0}, field("C3"),
       field(entry(Attributes::kCertificate, Attributes::kPrivateType, kPrivateFlag)), u32(1),
       field(idR), field("r"), field("INFO"), field("RKEY"), field(cat({keyEntry, privateEntry}))});
  const auto full = QRNDataStoreCodec::decodeBody(body, "body");
  EXPECT_EQ(bytesOf(QRNDataStoreCodec::encodePublicSection(*full)), section);
}

TEST_F(DataStoreTest, MalformedPublicSectionsAreUnusable) {
  auto store = createStore();
  store->setPublicSection(true);
  store->commit();
  const Bytes good = readBytes(path_);
  // Three counts of 0, twelve bytes. A store without items still writes a section of this form, so
  // an empty list differs from having no section at all.
  const Bytes empty = cat({u32(0), u32(0), u32(0)});
  ASSERT_EQ(sectionOf(good), empty);
  const Bytes id(16, 7);
  // Used once where two are announced and twice under the same identifier, so these rows differ
  // only in how the item is repeated.
  const Bytes certItem = cat({field(id), field("c"), Bytes{0}, field("C"), field("")});
  const struct {
    const char* name;
    Bytes section;
  } cases[] = {
      {"nothing", {}},
      {"missing request count", cat({u32(0), u32(0)})},
      {"count without items", cat({u32(0), u32(0xFFFFFFFF), u32(0)})},
      {"two items announced, one given", cat({u32(0), u32(2), certItem, u32(0)})},
      {"trailing byte", cat({empty, Bytes{0}})},
      {"trust flag 2",
       cat({u32(0), u32(1), field(id), field("c"), Bytes{2}, field("C"), field(""), u32(0)})},
      {"item identifier of 15 bytes",
       cat({u32(0), u32(1), field(Bytes(15, 7)), field("c"), Bytes{0}, field("C"), field(""),
            u32(0)})},
      {"two items under one identifier", cat({u32(0), u32(2), certItem, certItem, u32(0)})},
      {"certificate item without its attributes",
       cat({u32(0), u32(1), field(id), field("c"), Bytes{0}, field("C"), u32(0)})},
      {"a body (with its token label)", cat({field(""), empty})},
      {"a key item with its key field",
       cat({u32(1), field(id), field("k"), Bytes{0}, field("KEY"), field("CERT"), field(""),
            u32(0), u32(0)})},
      {"certificate longer than the section",
       cat({u32(0), u32(1), field(id), field("c"), Bytes{0}, u32(100), Bytes{'C'}})},
  };
  // A body with an empty label starts with four zero bytes that pass for the count of keys, which
  // leaves four bytes over at the end. A key item with its key field also has one field too many,
  // so even if the key were taken for the certificate, bytes would remain. Refusing leftovers
  // keeps either from being read as a section.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { QRNDataStoreCodec::decodePublicSection(c.section, "section"); }),
              qrnerr::kDataStoreUnusable)
        << c.name;
    // The second way in: the same bytes inside a file whose length field and checksum fit, so that
    // openPublic() gets as far as the section. Here the message must also name the file, which the
    // decoder alone does not know.
    writeBytes(path_, withSection(good, c.section));
    std::string message;
    EXPECT_EQ(errorOf([&] { QRNDataStore::openPublic(path_); }, &message),
              qrnerr::kDataStoreUnusable)
        << c.name;
    EXPECT_NE(message.find(path_), std::string::npos) << message;
  }
}

// The fuzzers' seed of the third version: the content of items-v2.kdb with
// its public section. A seed that no longer opens would leave the fuzzers
// stopped at the tag.
TEST(DataStoreFixture, PublicSectionSeedOpensWithAndWithoutThePassword) {
  const std::string seeds = QRN_TEST_DATA_DIR "/../../fuzz/corpus/datastore/";
  // Both files are opened read-only, so the seeds stay as they are. The version 2 file is the
  // reference, and the version 3 file is compared with it item by item.
  const auto v2 = QRNDataStore::open(seeds + "items-v2.kdb", pin("1234"), true);
  const auto v3 = QRNDataStore::open(seeds + "items-v3.kdb", pin("1234"), true);
  EXPECT_TRUE(v3->hasPublicSection());
  EXPECT_EQ(v3->getKdfParams(), kCheap);
  EXPECT_EQ(v3->getLabel(), v2->getLabel());
  EXPECT_TRUE(v3->getKeyItems() == v2->getKeyItems());
  EXPECT_TRUE(v3->getCertItems() == v2->getCertItems());
  EXPECT_TRUE(v3->getCertReqItems() == v2->getCertReqItems());
  const auto view = QRNDataStore::openPublic(seeds + "items-v3.kdb");
  ASSERT_NE(view, nullptr);
  // Equal sets mean that no item of this seed is kept out of its section. The view is compared by
  // identifier alone because its items lack their keys and would not be equal to the full ones.
  EXPECT_EQ(idsOf(*view), idsOf(*v2));
}

}  // namespace
