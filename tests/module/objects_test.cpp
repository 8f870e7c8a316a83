// The object layer as an application sees it: reading attributes with the
// length protocol, changing them, the rules of C_CreateObject, certificates,
// who may reach which object before and after a login, and the life of
// session objects.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "key_support.h"
#include "object_support.h"

namespace qrntest {
namespace {

// PKCS #11 reports a length it cannot give as a CK_ULONG with every bit set, so a failing record
// can be told apart from a real length, zero included.
constexpr CK_ULONG kAllBits = CK_UNAVAILABLE_INFORMATION;
constexpr CK_BYTE kFill = 0xA5;  // what an untouched buffer holds

// Shortens the expected-value tables. The bytes must have the width and byte order in which the
// module returns a CK_ULONG attribute, since the tests compare raw bytes.
Bytes ul(CK_ULONG v) { return ulongBytes(v); }
// A CK_BBOOL is one byte, so the expected form of a flag is a one-byte value holding 1 or 0, never
// the width of an integer.
Bytes flag(bool v) { return Bytes{static_cast<CK_BYTE>(v ? 1 : 0)}; }
// Eight ASCII zeros, the size of a CK_DATE (four characters of year, two of month, two of day).
// Both kinds of key must read this way when the sample sets no date. The size matters in the walk
// test, where a 7-byte buffer for CKA_START_DATE is one too short.
const Bytes kNoDate = bytesOf("00000000");

// One object of each class that C_CreateObject makes, with the values every
// attribute it answers must read as.
struct Sample {
  // Also the lookup key for sampleNamed, so the walk cases must spell it exactly as makeSamples
  // does.
  std::string name;
  CK_OBJECT_HANDLE handle = 0;
  // An attribute that the class refuses must stay out of this map: the length test reads every
  // entry and expects CKR_OK. An entry with an empty value means the attribute is answered with
  // length 0, which is not the same as being refused.
  std::map<CK_ATTRIBUTE_TYPE, Bytes> values;
};

// Shared fixture for the tests below. It starts the token but logs nobody in, so a test that needs
// private objects calls loginUser itself, and the tests about the time before a login can rely on
// its absence.
class ObjectsTest : public ObjectTest {
 protected:
  // A fatal assertion in the base SetUp merely returns from that function. Without the check here,
  // startToken would go on to run on a fixture that is half set up.
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken();
  }

  // Needs a user login (the private key is a private object).
  std::vector<Sample> makeSamples() {
    // A 2048-bit modulus takes 256 bytes, so the walk cases can offer 512 bytes as enough room for
    // CKA_MODULUS and 10 bytes as too little.
    const RsaKey& key = rsaKey(2048);
    const TestCertificate cert = makeCertificate("Sample Subject", "Sample Issuer");
    std::vector<Sample> samples;

    Sample c{"certificate", 0, {}};
    c.handle = mustCreate(certificateTemplate(cert, "sample-cert").text(CKA_ID, "cert-id"));
    // CKA_KEY_TYPE and CKA_START_DATE are left out on purpose of the table: a certificate refuses
    // them with CKR_ATTRIBUTE_TYPE_INVALID, which the walk cases rely on.
    c.values = {{CKA_CLASS, ul(CKO_CERTIFICATE)},
                {CKA_TOKEN, flag(false)},
                {CKA_PRIVATE, flag(false)},
                {CKA_LABEL, bytesOf("sample-cert")},
                {CKA_VALUE, cert.der},
                {CKA_CERTIFICATE_TYPE, ul(CKC_X_509)},
                {CKA_ISSUER, cert.issuer},
                {CKA_SERIAL_NUMBER, cert.serial},
                {CKA_TRUSTED, flag(false)},
                {CKA_SUBJECT, cert.subject},
                {CKA_ID, bytesOf("cert-id")},
                {CKA_MODIFIABLE, flag(true)}};
    samples.push_back(c);

    Sample s{"secret key", 0, {}};
    const Bytes secret = bytesOf("0123456789abcdef");
    s.handle = mustCreate(secretKeyTemplate("sample-secret", secret)
                              .text(CKA_ID, "secret-id")
                              .text(CKA_SUBJECT, "secret-subject"));
    // Neither CKA_VALUE nor CKA_SENSITIVE appears here. For a secret key both are refused as
    // unknown types, so the key bytes given at creation cannot be read back and no entry can
    // describe them.
    s.values = {{CKA_CLASS, ul(CKO_SECRET_KEY)}, {CKA_TOKEN, flag(false)},
                {CKA_PRIVATE, flag(false)},      {CKA_LABEL, bytesOf("sample-secret")},
                {CKA_KEY_TYPE, ul(CKK_AES)},     {CKA_SUBJECT, bytesOf("secret-subject")},
                {CKA_ID, bytesOf("secret-id")},  {CKA_ENCRYPT, flag(true)},
                {CKA_DECRYPT, flag(true)},       {CKA_DERIVE, flag(false)},
                {CKA_START_DATE, kNoDate},       {CKA_END_DATE, kNoDate},
                {CKA_LOCAL, flag(false)},        {CKA_MODIFIABLE, flag(true)}};
    samples.push_back(s);

    Sample p{"RSA public key", 0, {}};
    p.handle = mustCreate(rsaPublicTemplate(key, "sample-public")
                              .text(CKA_ID, "pair-id")
                              .text(CKA_SUBJECT, "pair-subject"));
    // The modulus and the exponent are answered, but CKA_MODULUS_BITS is not, even though it could
    // be computed from the modulus. Adding it to this table would make the length test fail.
    p.values = {{CKA_CLASS, ul(CKO_PUBLIC_KEY)},
                {CKA_TOKEN, flag(false)},
                {CKA_PRIVATE, flag(false)},
                {CKA_LABEL, bytesOf("sample-public")},
                {CKA_KEY_TYPE, ul(CKK_RSA)},
                {CKA_SUBJECT, bytesOf("pair-subject")},
                {CKA_ID, bytesOf("pair-id")},
                {CKA_ENCRYPT, flag(true)},
                {CKA_WRAP, flag(false)},
                {CKA_VERIFY, flag(true)},
                {CKA_VERIFY_RECOVER, flag(false)},
                {CKA_DERIVE, flag(false)},
                {CKA_START_DATE, kNoDate},
                {CKA_END_DATE, kNoDate},
                {CKA_MODULUS, key.n},
                {CKA_PUBLIC_EXPONENT, key.e},
                {CKA_LOCAL, flag(false)},
                {CKA_MODIFIABLE, flag(true)}};
    samples.push_back(p);

    Sample k{"RSA private key", 0, {}};
    k.handle = mustCreate(rsaPrivateTemplate(key, "sample-private")
                              .text(CKA_ID, "pair-id")
                              .text(CKA_SUBJECT, "pair-subject"));
    // CKA_PRIVATE reads true here and false in the other three samples, which is why makeSamples
    // needs the login. The secret parts are absent because reading them fails, and with two
    // different codes: CKA_VALUE gives CKR_ATTRIBUTE_SENSITIVE, while CKA_PRIVATE_EXPONENT and
    // CKA_PRIME_1 give CKR_ATTRIBUTE_TYPE_INVALID. CKA_EC_PARAMS is answered with an empty value
    // although this is an RSA key; on the RSA public key the same type is refused.
    k.values = {{CKA_CLASS, ul(CKO_PRIVATE_KEY)},
                {CKA_TOKEN, flag(false)},
                {CKA_PRIVATE, flag(true)},
                {CKA_LABEL, bytesOf("sample-private")},
                {CKA_KEY_TYPE, ul(CKK_RSA)},
                {CKA_SUBJECT, bytesOf("pair-subject")},
                {CKA_ID, bytesOf("pair-id")},
                {CKA_SENSITIVE, flag(true)},
                {CKA_DECRYPT, flag(true)},
                {CKA_UNWRAP, flag(false)},
                {CKA_SIGN, flag(true)},
                {CKA_SIGN_RECOVER, flag(false)},
                {CKA_DERIVE, flag(false)},
                {CKA_START_DATE, kNoDate},
                {CKA_END_DATE, kNoDate},
                {CKA_MODULUS, key.n},
                {CKA_PUBLIC_EXPONENT, key.e},
                {CKA_EXTRACTABLE, flag(false)},
                {CKA_LOCAL, flag(false)},
                {CKA_NEVER_EXTRACTABLE, flag(true)},
                {CKA_ALWAYS_SENSITIVE, flag(true)},
                {CKA_MODIFIABLE, flag(true)},
                {CKA_EC_PARAMS, Bytes{}}};
    samples.push_back(k);
    return samples;
  }

  // The pointer refers to an element of the caller's vector, so that vector must outlive it and
  // must not be resized meanwhile. ADD_FAILURE does not stop the test, so callers have to check
  // for null before they use the result.
  const Sample* sampleNamed(const std::vector<Sample>& samples, const std::string& name) {
    for (const Sample& s : samples) {
      if (s.name == name) return &s;
    }
    ADD_FAILURE() << "no sample " << name;
    return nullptr;
  }
};

// ---- reading --------------------------------------------------------------------

// Every attribute of every class: a length query, a buffer one byte short
// (refused, nothing copied, length all bits), and a larger buffer (filled,
// exact length, nothing written past the value).
TEST_F(ObjectsTest, EveryAttributeFollowsTheLengthProtocol) {
  loginUser();
  for (const Sample& s : makeSamples()) {
    for (const auto& [type, expected] : s.values) {
      SCOPED_TRACE(s.name + ", attribute 0x" + hexNumber(type));
      // The starting length is junk on purpose. If the module returned CKR_OK without writing the
      // length, 12345 would still be there and the comparison would fail.
      CK_ATTRIBUTE query{type, nullptr, 12345};
      ASSERT_RV(CKR_OK, f->C_GetAttributeValue(rw, s.handle, &query, 1));
      EXPECT_EQ(query.ulValueLen, expected.size());

      // An empty value, such as CKA_EC_PARAMS of the private key, has no buffer that is one byte
      // short, and the subtraction below would wrap around.
      if (!expected.empty()) {
        // The memory is four bytes larger than the one-short size, while the record claims the
        // one-short size. For "secret-id" (9 bytes) that is 12 bytes of memory and a claimed
        // length of 8, so an overrun lands in owned memory and shows up as a changed fill byte.
        // The extra bytes also keep the pointer from being null for a one-byte flag, where the
        // claimed length is 0; a null pointer would turn the call into a length query.
        Bytes small(expected.size() - 1 + 4, kFill);
        CK_ATTRIBUTE shortRecord{type, small.data(), static_cast<CK_ULONG>(expected.size() - 1)};
        EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_GetAttributeValue(rw, s.handle, &shortRecord, 1));
        EXPECT_EQ(shortRecord.ulValueLen, kAllBits);
        EXPECT_EQ(small, Bytes(small.size(), kFill)) << "nothing is copied into a short buffer";
      }

      // Eight bytes more than needed, so the returned length must be the size of the value and not
      // the size of the buffer. The spare tail is compared with the fill pattern below to catch a
      // write past the end.
      Bytes big(expected.size() + 8, kFill);
      CK_ATTRIBUTE record{type, big.data(), static_cast<CK_ULONG>(big.size())};
      ASSERT_RV(CKR_OK, f->C_GetAttributeValue(rw, s.handle, &record, 1));
      ASSERT_EQ(record.ulValueLen, expected.size());
      EXPECT_EQ(Bytes(big.begin(), big.begin() + static_cast<long>(expected.size())), expected);
      EXPECT_EQ(Bytes(big.begin() + static_cast<long>(expected.size()), big.end()),
                Bytes(8, kFill));
    }
  }
}

// A template is walked in ascending type order whatever the caller's order;
// the first failure stops the walk: records of lower types are filled, the
// failing one reads all bits, records of higher types are untouched.
struct WalkCase {
  // Must equal the name of one of the samples; sampleNamed looks it up.
  const char* sample;
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, long>> records;  // buffer size, -1: null pValue
  CK_RV rv;
  CK_ATTRIBUTE_TYPE failing;  // ignored when rv is CKR_OK
};

TEST_F(ObjectsTest, TemplateWalkStopsAtTheFirstFailureInTypeOrder) {
  loginUser();
  const std::vector<Sample> samples = makeSamples();
  // The records are listed out of type order so that the order of the walk shows. In the first
  // case the types are CKA_ID 0x102, CKA_KEY_TYPE 0x100 and CKA_LABEL 0x3. The walk fills the
  // label, fails at the key type and never reaches the id, although the caller put the id first. A
  // null pValue is a length query and takes part in the walk like any other record.
  const std::vector<WalkCase> cases = {
      {"certificate",
       {{CKA_ID, 64}, {CKA_KEY_TYPE, 8}, {CKA_LABEL, 64}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_KEY_TYPE},
      {"certificate",
       {{CKA_MODIFIABLE, 8}, {CKA_ID, 1}, {CKA_CLASS, 8}},
       CKR_BUFFER_TOO_SMALL,
       CKA_ID},
      {"certificate",
       {{CKA_START_DATE, 8}, {CKA_TRUSTED, 1}, {CKA_VALUE, -1}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_START_DATE},
      {"certificate",
       {{CKA_TRUSTED, 1}, {CKA_CLASS, -1}, {CKA_LABEL, 64}, {CKA_SUBJECT, 4096}},
       CKR_OK,
       0},
      {"secret key",
       {{CKA_KEY_TYPE, 8}, {CKA_VALUE, 64}, {CKA_LABEL, 64}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_VALUE},
      {"secret key",
       {{CKA_MODIFIABLE, 1}, {CKA_SENSITIVE, 1}, {CKA_CLASS, -1}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_SENSITIVE},
      {"secret key",
       {{CKA_END_DATE, 8}, {CKA_START_DATE, 7}, {CKA_ENCRYPT, 1}},
       CKR_BUFFER_TOO_SMALL,
       CKA_START_DATE},
      {"RSA public key",
       {{CKA_MODIFIABLE, 1}, {CKA_PRIME, 512}, {CKA_MODULUS, 512}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_PRIME},
      {"RSA public key",
       {{CKA_PUBLIC_EXPONENT, 16}, {CKA_MODULUS_BITS, 8}, {CKA_KEY_TYPE, 8}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_MODULUS_BITS},
      {"RSA public key",
       {{CKA_EC_POINT, 64}, {CKA_VERIFY, 1}, {CKA_EC_PARAMS, 64}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_EC_PARAMS},
      {"RSA private key",
       {{CKA_EXTRACTABLE, 1}, {CKA_VALUE, 4096}, {CKA_LABEL, 64}},
       CKR_ATTRIBUTE_SENSITIVE,
       CKA_VALUE},
      {"RSA private key",
       {{CKA_ALWAYS_SENSITIVE, 1}, {CKA_PRIME_1, 512}, {CKA_MODULUS, 512}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_PRIME_1},
      {"RSA private key",
       {{CKA_MODIFIABLE, 1}, {CKA_MODULUS, 10}, {CKA_SIGN, 1}},
       CKR_BUFFER_TOO_SMALL,
       CKA_MODULUS},
      {"RSA private key",
       {{CKA_PRIVATE_EXPONENT, 512}, {CKA_PUBLIC_EXPONENT, -1}},
       CKR_ATTRIBUTE_TYPE_INVALID,
       CKA_PRIVATE_EXPONENT},
  };
  // The samples are shared by all cases. That works because the cases read and never change an
  // object, so their order does not matter.
  for (size_t i = 0; i < cases.size(); ++i) {
    const WalkCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + " on the " + c.sample);
    const Sample* s = sampleNamed(samples, c.sample);
    ASSERT_NE(s, nullptr);
    std::vector<Bytes> buffers;
    std::vector<CK_ATTRIBUTE> records;
    // A record marked -1 gets an empty buffer that is never handed to the module. It keeps the
    // indexes of buffers and records in step.
    for (const auto& [type, size] : c.records) buffers.emplace_back(size < 0 ? 0 : size, kFill);
    for (size_t r = 0; r < c.records.size(); ++r) {
      const long size = c.records[r].second;
      // For a null pointer the length starts at 4242. That value lets the check below tell a
      // record the walk never reached from one whose size was filled in.
      records.push_back({c.records[r].first, size < 0 ? nullptr : buffers[r].data(),
                         size < 0 ? 4242u : static_cast<CK_ULONG>(size)});
    }
    // The module gets the records in the caller's order and must leave them in their places, since
    // the loop below pairs records[r] with c.records[r] and buffers[r] by index.
    EXPECT_RV(c.rv, f->C_GetAttributeValue(rw, s->handle, records.data(), records.size()));
    for (size_t r = 0; r < records.size(); ++r) {
      const CK_ATTRIBUTE_TYPE type = records[r].type;
      const long size = c.records[r].second;
      SCOPED_TRACE("record of type 0x" + hexNumber(type));
      // Success has to be tested first. In a CKR_OK case failing is 0, which is also the value of
      // CKA_CLASS, so no type would be lower than it and the class record would be taken for the
      // failing one.
      if (c.rv == CKR_OK || type < c.failing) {
        auto it = s->values.find(type);
        ASSERT_NE(it, s->values.end());
        // The length becomes the size of the value, for example 11 for "sample-cert" in a 64-byte
        // buffer. This holds for null-pointer records too; the bytes are compared just for records
        // that had a buffer.
        EXPECT_EQ(records[r].ulValueLen, it->second.size()) << "filled";
        if (size >= 0) {
          EXPECT_EQ(
              Bytes(buffers[r].begin(), buffers[r].begin() + static_cast<long>(it->second.size())),
              it->second);
        }
      } else if (type == c.failing) {
        // Both kinds of failure, a type the object does not answer and a buffer that is too small,
        // leave the same mark in the record. The return code is what tells them apart.
        EXPECT_EQ(records[r].ulValueLen, kAllBits);
      } else {
        // A skipped record keeps the length the caller set, so a caller must not take a plausible
        // length for a filled record after an error.
        EXPECT_EQ(records[r].ulValueLen, size < 0 ? 4242u : static_cast<CK_ULONG>(size))
            << "untouched";
        EXPECT_EQ(buffers[r], Bytes(buffers[r].size(), kFill)) << "untouched";
      }
    }
  }
}

TEST_F(ObjectsTest, RepeatedTypeOnlyTheFirstRecordCounts) {
  loginUser();
  const std::vector<Sample> samples = makeSamples();
  const Sample* cert = sampleNamed(samples, "certificate");
  ASSERT_NE(cert, nullptr);
  // Each record has its own buffer, so a write through the second label record cannot hide behind
  // the first one.
  Bytes first(64, kFill), second(64, kFill), id(64, kFill);
  CK_ATTRIBUTE records[] = {
      {CKA_LABEL, first.data(), 64}, {CKA_ID, id.data(), 64}, {CKA_LABEL, second.data(), 64}};
  ASSERT_RV(CKR_OK, f->C_GetAttributeValue(rw, cert->handle, records, 3));
  EXPECT_EQ(records[0].ulValueLen, 11u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 11), bytesOf("sample-cert"));
  EXPECT_EQ(records[1].ulValueLen, 7u);
  // The later record keeps 64, its buffer size, instead of becoming 11. It is not marked as failed
  // either, and the call still returns CKR_OK.
  EXPECT_EQ(records[2].ulValueLen, 64u) << "the later record is neither read nor written";
  EXPECT_EQ(second, Bytes(64, kFill));

  // Length queries the same way: the later record is not sized.
  CK_ATTRIBUTE queries[] = {{CKA_LABEL, nullptr, 0}, {CKA_LABEL, nullptr, 77}};
  ASSERT_RV(CKR_OK, f->C_GetAttributeValue(rw, cert->handle, queries, 2));
  EXPECT_EQ(queries[0].ulValueLen, 11u);
  // 77 is what the caller put there, so a repeated length query gives no answer and no error.
  EXPECT_EQ(queries[1].ulValueLen, 77u);
}

// ---- changing --------------------------------------------------------------------

struct ChangeCase {
  const char* what;
  // A function rather than a finished template, so the rows stay cheap to list and each run builds
  // its own Attrs.
  std::function<Attrs()> attrs;
  CK_RV rv;
  // Expected in refused rows as well, where it must be "before". This is how a half-applied change
  // would be noticed.
  std::string label;  // CKA_LABEL afterwards
  std::string id;     // CKA_ID afterwards
};

TEST_F(ObjectsTest, CertificateChangesFollowTheAttributeRules) {
  loginUser();
  const TestCertificate cert = makeCertificate("Change Subject", "Change Issuer");
  const TestCertificate other = makeCertificate("Other Subject", "Other Issuer", 2);
  // A change is all or nothing. In "label, then subject refused" the label (0x3) is walked and
  // accepted before the subject (0x101) is refused, yet the label must still read "before"
  // afterwards. The codes depend on the attribute: CKA_TOKEN and CKA_PRIVATE are read-only even
  // when the new value equals the old one, while CKA_CLASS, the subject and the trusted flag are
  // refused as types. A null label is accepted without effect, but an empty label with a real
  // pointer clears the label.
  const std::vector<ChangeCase> cases = {
      {"class", [] { return Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"class secret", [] { return Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"token true", [] { return Attrs().boolean(CKA_TOKEN, true); }, CKR_ATTRIBUTE_READ_ONLY,
       "before", "id-before"},
      {"token false", [] { return Attrs().boolean(CKA_TOKEN, false); }, CKR_ATTRIBUTE_READ_ONLY,
       "before", "id-before"},
      {"private", [] { return Attrs().boolean(CKA_PRIVATE, true); }, CKR_ATTRIBUTE_READ_ONLY,
       "before", "id-before"},
      {"label", [] { return Attrs().text(CKA_LABEL, "after"); }, CKR_OK, "after", "id-before"},
      {"label with null value", [] { return Attrs().null(CKA_LABEL, 5); }, CKR_OK, "before",
       "id-before"},
      {"empty label", [] { return Attrs().text(CKA_LABEL, ""); }, CKR_OK, "", "id-before"},
      {"id", [] { return Attrs().text(CKA_ID, "id-after"); }, CKR_OK, "before", "id-after"},
      {"repeated label: the first counts",
       [] { return Attrs().text(CKA_LABEL, "after").text(CKA_LABEL, "other"); }, CKR_OK, "after",
       "id-before"},
      {"label and id", [] { return Attrs().text(CKA_ID, "id-after").text(CKA_LABEL, "after"); },
       CKR_OK, "after", "id-after"},
      {"label, then subject refused",
       [] { return Attrs().text(CKA_LABEL, "after").text(CKA_SUBJECT, "x"); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"label, then issuer refused",
       [] { return Attrs().text(CKA_LABEL, "after").text(CKA_ISSUER, "x"); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"label, then serial refused",
       [] { return Attrs().text(CKA_LABEL, "after").text(CKA_SERIAL_NUMBER, "x"); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"trusted refused before id",
       [] { return Attrs().text(CKA_ID, "id-after").boolean(CKA_TRUSTED, false); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"key type", [] { return Attrs().ulong(CKA_KEY_TYPE, CKK_RSA); }, CKR_ATTRIBUTE_TYPE_INVALID,
       "before", "id-before"},
      {"start date", [] { return Attrs().text(CKA_START_DATE, "20240101"); },
       CKR_ATTRIBUTE_TYPE_INVALID, "before", "id-before"},
      {"certificate type X.509",
       [] { return Attrs().ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).text(CKA_LABEL, "after"); },
       CKR_OK, "after", "id-before"},
      {"certificate type half length",
       [] {
         // The bytes are those of a valid type, but the stated length is half a CK_ULONG. The
         // length has to match exactly; the double-length row checks the other side.
         return Attrs().sized(CKA_CERTIFICATE_TYPE, ulongBytes(CKC_X_509), sizeof(CK_ULONG) / 2);
       },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"certificate type double length",
       [] { return Attrs().bytes(CKA_CERTIFICATE_TYPE, Bytes(2 * sizeof(CK_ULONG), 0)); },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"certificate type null", [] { return Attrs().null(CKA_CERTIFICATE_TYPE, sizeof(CK_ULONG)); },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"label, then attribute certificate type",
       [] {
         // The label (0x3) comes before the certificate type (0x80), so the label has been
         // accepted by the time the value is refused. It must not be stored.
         return Attrs().text(CKA_LABEL, "after").ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT);
       },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"modifiable byte 2", [] { return Attrs().bytes(CKA_MODIFIABLE, Bytes{2}); },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"modifiable empty", [] { return Attrs().sized(CKA_MODIFIABLE, Bytes{1}, 0); },
       CKR_ATTRIBUTE_VALUE_INVALID, "before", "id-before"},
      {"modifiable true",
       [] { return Attrs().boolean(CKA_MODIFIABLE, true).text(CKA_LABEL, "after"); }, CKR_OK,
       "after", "id-before"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from a new certificate, so an accepted change in one row cannot influence
    // the next.
    CK_OBJECT_HANDLE h = mustCreate(certificateTemplate(cert, "before").text(CKA_ID, "id-before"));
    EXPECT_RV(c.rv, set(h, c.attrs()));
    EXPECT_EQ(value(h, CKA_LABEL), bytesOf(c.label));
    EXPECT_EQ(value(h, CKA_ID), bytesOf(c.id));
    // These four hold whatever the row did: no row replaces the value, so the subject stays, and
    // an accepted certificate type or modifiable flag equals what was there before.
    EXPECT_EQ(value(h, CKA_SUBJECT), cert.subject);
    EXPECT_EQ(ulongValue(h, CKA_CERTIFICATE_TYPE), CKC_X_509);
    EXPECT_FALSE(boolValue(h, CKA_TOKEN));
    EXPECT_TRUE(boolValue(h, CKA_MODIFIABLE));
    EXPECT_RV(CKR_OK, destroy(h));
  }

  // The value is replaced without being decoded; the derived attributes
  // follow it.
  CK_OBJECT_HANDLE h = mustCreate(certificateTemplate(cert, "value"));
  // Replacing CKA_VALUE is allowed although setting the subject or issuer directly is refused. The
  // identity of the certificate can therefore change, but only through its encoding.
  ASSERT_RV(CKR_OK, set(h, Attrs().bytes(CKA_VALUE, other.der)));
  EXPECT_EQ(value(h, CKA_VALUE), other.der);
  EXPECT_EQ(value(h, CKA_SUBJECT), other.subject);
  EXPECT_EQ(value(h, CKA_ISSUER), other.issuer);
  // Creation refuses bytes that do not parse as a certificate, but a later change takes them. The
  // problem then surfaces when a derived attribute is read, as CKR_GENERAL_ERROR, while CKA_VALUE
  // itself still reads back.
  ASSERT_RV(CKR_OK, set(h, Attrs().bytes(CKA_VALUE, Bytes{1, 2, 3})));
  EXPECT_EQ(value(h, CKA_VALUE), (Bytes{1, 2, 3}));
  EXPECT_RV(CKR_GENERAL_ERROR, read(h, CKA_SUBJECT).rv)
      << "subject of a value that does not decode";
  EXPECT_RV(CKR_GENERAL_ERROR, read(h, CKA_SERIAL_NUMBER).rv);
}

TEST_F(ObjectsTest, ModifiableGoesFalseOnceAndThenEveryChangeIsRefused) {
  loginUser();
  const TestCertificate cert = makeCertificate("Frozen Subject", "Frozen Issuer");
  CK_OBJECT_HANDLE h = mustCreate(certificateTemplate(cert, "before").text(CKA_ID, "id-before"));
  // The label (0x3) and the id (0x102) come before CKA_MODIFIABLE (0x170),
  // whatever the caller's order.
  ASSERT_RV(CKR_OK, set(h, Attrs()
                               .boolean(CKA_MODIFIABLE, false)
                               .text(CKA_ID, "id-after")
                               .text(CKA_LABEL, "after")));
  // The same call that freezes the object also carries the new label and id, and both must be in
  // effect. A caller can therefore finish an object and lock it in one step.
  EXPECT_FALSE(boolValue(h, CKA_MODIFIABLE));
  EXPECT_EQ(value(h, CKA_LABEL), bytesOf("after"));
  EXPECT_EQ(value(h, CKA_ID), bytesOf("id-after"));

  // The codes differ from those for a modifiable certificate. There CKA_CLASS and CKA_START_DATE
  // give CKR_ATTRIBUTE_TYPE_INVALID and a null label gives CKR_OK; here the frozen state is found
  // first, so the contents of the template no longer matter. Even setting CKA_MODIFIABLE to the
  // value it already has is refused.
  const std::vector<std::pair<const char*, Attrs>> refused = {
      {"modifiable true", Attrs().boolean(CKA_MODIFIABLE, true)},
      {"modifiable false", Attrs().boolean(CKA_MODIFIABLE, false)},
      {"label", Attrs().text(CKA_LABEL, "again")},
      {"label with null value", Attrs().null(CKA_LABEL, 3)},
      {"id", Attrs().text(CKA_ID, "again")},
      {"class (refused before the template is looked at)", Attrs().ulong(CKA_CLASS, 1)},
      {"unknown type", Attrs().text(CKA_START_DATE, "20240101")},
  };
  for (const auto& [what, attrs] : refused) {
    EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(h, attrs)) << what;
  }
  EXPECT_EQ(value(h, CKA_LABEL), bytesOf("after"));
  EXPECT_EQ(value(h, CKA_ID), bytesOf("id-after"));
  EXPECT_RV(CKR_OK, destroy(h)) << "a read-only object can still be destroyed";
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(h, CKA_LABEL).rv);
}

// ---- creation -----------------------------------------------------------------------

enum class Kind { RoPublic, RwPublic, RoUser, RwUser, RwSO };

// The text goes into the trace of a failing row. A new Kind needs a case here and a decision in
// enter about its login state and session type.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::RoPublic:
      return "read-only public";
    case Kind::RwPublic:
      return "read-write public";
    case Kind::RoUser:
      return "read-only user";
    case Kind::RwUser:
      return "read-write user";
    case Kind::RwSO:
      return "security officer";
  }
  // Reached only for a value outside the enumeration.
  return "?";
}

struct CreateCase {
  Kind kind;
  // More than a description. After the creations, the test derives the expected attributes from
  // this text: if it contains "token" the object must be a token object, and if it starts with
  // "private" it must be private. Rewording a row that succeeds can therefore break the test.
  const char* what;
  std::function<Attrs()> attrs;
  CK_RV rv;
};

// Adds a way to switch between session kinds within one test, which the plain fixture does not
// need.
class CreateRulesTest : public ObjectsTest {
 protected:
  // A session of the kind, with the token's login state switched to fit.
  CK_SESSION_HANDLE enter(Kind kind) {
    // Sessions from the previous row have to go, above all read-only ones: PKCS #11 refuses a
    // security officer login while a read-only session is open. Session objects made by earlier
    // rows must survive this, because they are searched for at the end.
    EXPECT_RV(CKR_OK, f->C_CloseAllSessions(slot));
    rw = openSession(slot);
    // The state is read from the new session instead of being assumed, so the code below works
    // whether or not closing the sessions ended the login.
    const CK_STATE state = sessionState(rw);
    // The states are those of a read-write session even for the two read-only kinds, because the
    // login is switched through rw. RoUser thus waits for CKS_RW_USER_FUNCTIONS and gets its
    // read-only session afterwards.
    const CK_STATE wanted = kind == Kind::RwSO ? CKS_RW_SO_FUNCTIONS
                            : (kind == Kind::RoUser || kind == Kind::RwUser)
                                ? CKS_RW_USER_FUNCTIONS
                                : CKS_RW_PUBLIC_SESSION;
    if (state != wanted) {
      // User and security officer cannot be logged in together, so a change from one to the other
      // passes through the public state. When the public state is wanted, this logout is the whole
      // switch.
      if (state != CKS_RW_PUBLIC_SESSION) {
        EXPECT_RV(CKR_OK, f->C_Logout(rw));
      }
      if (wanted == CKS_RW_USER_FUNCTIONS) {
        EXPECT_RV(CKR_OK, login(rw, CKU_USER, kPin));
      }
      if (wanted == CKS_RW_SO_FUNCTIONS) {
        EXPECT_RV(CKR_OK, login(rw, CKU_SO, kPin));
      }
    }
    EXPECT_EQ(sessionState(rw), wanted);
    // Login belongs to the token and not to one session, so a read-only session opened now takes
    // on the state set up through rw. It has to be opened last, after any login.
    if (kind == Kind::RoPublic || kind == Kind::RoUser)
      return openSession(slot, CKF_SERIAL_SESSION);
    return rw;
  }
};

TEST_F(CreateRulesTest, SessionStateAndClassDecideWhatMayBeCreated) {
  const RsaKey& key = rsaKey(1024);
  const TestCertificate cert = makeCertificate("Rule Subject", "Rule Issuer");
  // The helpers remove the label because the loop appends its own "row-N" label. In a template
  // with a repeated type the first record counts, so a leftover label would win and the later
  // search would not find the object.
  auto secret = [] {
    return secretKeyTemplate("", bytesOf("0123456789abcdef")).without(CKA_LABEL);
  };
  auto certificate = [&cert] { return certificateTemplate(cert, "").without(CKA_LABEL); };
  auto privateKey = [&key] { return rsaPrivateTemplate(key, "").without(CKA_LABEL); };
  auto publicKey = [&key] { return rsaPublicTemplate(key, "").without(CKA_LABEL); };
  // The rows also fix the order of the checks. A token object in a read-only session is refused
  // before a missing class is noticed, and a private object without a login likewise. A private
  // secret key gives CKR_USER_NOT_LOGGED_IN in a public session but CKR_ATTRIBUTE_TYPE_INVALID for
  // the user, since secret keys do not take CKA_PRIVATE. The flag's value matters too:
  // CKA_NEVER_EXTRACTABLE on a secret key is a bad value when true and a bad type when false.
  const std::vector<CreateCase> cases = {
      {Kind::RoPublic, "token secret key", [&] { return secret().boolean(CKA_TOKEN, true); },
       CKR_SESSION_READ_ONLY},
      {Kind::RoPublic, "session secret key", [&] { return secret().boolean(CKA_TOKEN, false); },
       CKR_OK},
      {Kind::RoPublic, "token object without class",
       [&] { return Attrs().boolean(CKA_TOKEN, true); }, CKR_SESSION_READ_ONLY},
      {Kind::RoPublic, "private certificate",
       [&] { return certificate().boolean(CKA_PRIVATE, true); }, CKR_USER_NOT_LOGGED_IN},
      {Kind::RoUser, "token certificate", [&] { return certificate().boolean(CKA_TOKEN, true); },
       CKR_SESSION_READ_ONLY},
      {Kind::RoUser, "private session certificate",
       [&] { return certificate().boolean(CKA_PRIVATE, true); }, CKR_OK},
      {Kind::RwPublic, "private secret key (login checked first)",
       [&] { return secret().boolean(CKA_PRIVATE, true); }, CKR_USER_NOT_LOGGED_IN},
      {Kind::RwPublic, "private object without class",
       [&] { return Attrs().boolean(CKA_PRIVATE, true); }, CKR_USER_NOT_LOGGED_IN},
      {Kind::RwPublic, "public certificate",
       [&] { return certificate().boolean(CKA_PRIVATE, false); }, CKR_OK},
      {Kind::RwPublic, "public token secret key", [&] { return secret().boolean(CKA_TOKEN, true); },
       CKR_OK},
      {Kind::RwPublic, "repeated class: the first counts",
       [&] { return secret().ulong(CKA_CLASS, CKO_CERTIFICATE); }, CKR_OK},
      {Kind::RwPublic, "no class", [&] { return certificate().without(CKA_CLASS); },
       CKR_TEMPLATE_INCOMPLETE},
      {Kind::RwPublic, "class without value",
       [&] { return certificate().without(CKA_CLASS).null(CKA_CLASS, sizeof(CK_ULONG)); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwPublic, "data object",
       [] {
         // The other attributes make no difference: the class alone is refused, and as a value,
         // not as a type. The next row, with nothing but the class, gets the same code.
         return Attrs()
             .ulong(CKA_CLASS, CKO_DATA)
             .text(CKA_VALUE, "data")
             .text(CKA_APPLICATION, "app");
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwUser, "data object", [] { return Attrs().ulong(CKA_CLASS, CKO_DATA); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwPublic, "class 5", [] { return Attrs().ulong(CKA_CLASS, 5); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwPublic, "vendor class", [] { return Attrs().ulong(CKA_CLASS, CKO_VENDOR_DEFINED); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwUser, "private secret key", [&] { return secret().boolean(CKA_PRIVATE, true); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {Kind::RwUser, "private token certificate",
       [&] { return certificate().boolean(CKA_PRIVATE, true).boolean(CKA_TOKEN, true); }, CKR_OK},
      {Kind::RwUser, "trusted certificate",
       [&] { return certificate().boolean(CKA_TRUSTED, true); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwUser, "trusted certificate, byte 2",
       [&] { return certificate().bytes(CKA_TRUSTED, Bytes{2}); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwUser, "untrusted certificate",
       [&] { return certificate().boolean(CKA_TRUSTED, false); }, CKR_OK},
      {Kind::RwPublic, "trusted certificate",
       [&] { return certificate().boolean(CKA_TRUSTED, true); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwSO, "trusted certificate", [&] { return certificate().boolean(CKA_TRUSTED, true); },
       CKR_OK},
      {Kind::RwSO, "never-extractable secret key",
       [&] { return secret().boolean(CKA_NEVER_EXTRACTABLE, true); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwPublic, "never-extractable secret key",
       [&] { return secret().boolean(CKA_NEVER_EXTRACTABLE, true); }, CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwPublic, "secret key, never-extractable false",
       [&] { return secret().boolean(CKA_NEVER_EXTRACTABLE, false); }, CKR_ATTRIBUTE_TYPE_INVALID},
      {Kind::RwUser, "never-extractable private key",
       [&] { return privateKey().boolean(CKA_NEVER_EXTRACTABLE, true); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {Kind::RwUser, "private key, never-extractable false",
       [&] { return privateKey().boolean(CKA_NEVER_EXTRACTABLE, false); }, CKR_OK},
      {Kind::RwUser, "public key, never-extractable",
       [&] { return publicKey().boolean(CKA_NEVER_EXTRACTABLE, true); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {Kind::RwUser, "public key", [&] { return publicKey(); }, CKR_OK},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const CreateCase& c = cases[i];
    SCOPED_TRACE(std::string(kindName(c.kind)) + " session, " + c.what);
    CK_SESSION_HANDLE s = enter(c.kind);
    // The row number makes the label unique, so the second loop can find exactly the object of
    // this row.
    Attrs attrs = c.attrs().text(CKA_LABEL, "row-" + std::to_string(i));
    // A recognisable value that must still be there after a failed create, which shows that the
    // handle is written on success and not before.
    CK_OBJECT_HANDLE h = 0xABCD;
    EXPECT_RV(c.rv, create(s, attrs, &h));
    if (c.rv != CKR_OK) {
      EXPECT_EQ(h, 0xABCDu) << "no handle for a failed create";
    }
  }

  // What was made, and nothing else, is there.
  enter(Kind::RwUser);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CreateCase& c = cases[i];
    SCOPED_TRACE(std::string(kindName(c.kind)) + " session, " + c.what);
    auto found = handlesOf(Attrs().text(CKA_LABEL, "row-" + std::to_string(i)));
    // Zero for a refused row proves that nothing was stored, not merely that an error was
    // returned. The assertion is fatal because found[0] is used below.
    ASSERT_EQ(found.size(), c.rv == CKR_OK ? 1u : 0u);
    if (found.empty()) continue;
    const CK_OBJECT_HANDLE h = found[0];
    // The class comes from the object itself, since the row text does not always name it reliably.
    // The row with a repeated class, for instance, yields a secret key.
    const CK_ULONG cls = ulongValue(h, CKA_CLASS);
    EXPECT_EQ(boolValue(h, CKA_TOKEN), std::string(c.what).find("token") != std::string::npos);
    // A private key is private by its class, whatever the template says. For other classes the
    // wording of the row decides.
    EXPECT_EQ(boolValue(h, CKA_PRIVATE),
              cls == CKO_PRIVATE_KEY || std::string(c.what).find("private") == 0);
    if (cls == CKO_CERTIFICATE) {
      // Among the rows that succeed, the one run as security officer is the one that asked for
      // CKA_TRUSTED to be true; the user and the public session are refused that value.
      EXPECT_EQ(boolValue(h, CKA_TRUSTED), c.kind == Kind::RwSO);
    }
  }
  // The token objects are where the template said.
  EXPECT_EQ(handlesOf(Attrs().boolean(CKA_TOKEN, true)).size(), 2u);
}

// A private key says nothing about CKA_PRIVATE but is always private: with
// nobody logged in it must not become visible, however creation answers.
TEST_F(CreateRulesTest, PrivateKeyFromPublicSessionStaysHidden) {
  const RsaKey& key = rsaKey(1024);
  Attrs attrs = rsaPrivateTemplate(key, "hidden-private");
  CK_OBJECT_HANDLE h = 0;
  const CK_RV rv = create(rw, attrs, &h);
  // Both answers are accepted because the rule under test is visibility. The checks after this
  // line hold for either of them.
  EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN) << rvName(rv);
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "hidden-private")).empty());
  // An empty template matches every object the session may see, so this also catches an object
  // that was stored without its label.
  EXPECT_TRUE(handlesOf(Attrs{}).empty());
  if (rv == CKR_OK) {
    // Even the handle that creation has just returned must not reach the key while nobody is
    // logged in.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(h, CKA_LABEL).rv);
    loginUser();
    // The key is looked up by label rather than through h, because an object may be known under
    // another handle after a login.
    auto found = handlesOf(Attrs().text(CKA_LABEL, "hidden-private"));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(boolValue(found[0], CKA_PRIVATE));
  }
}

struct CertCase {
  const char* what;
  std::function<Attrs()> attrs;
  CK_RV rv;
};

TEST_F(ObjectsTest, CertificateTemplateIsCheckedAgainstTheCertificate) {
  loginUser();
  const TestCertificate cert = makeCertificate("Checked Subject", "Checked Issuer");
  const TestCertificate other = makeCertificate("Another Subject", "Another Issuer", 7);
  // The smallest template that describes a real certificate. Each row adds one thing to it, so the
  // result can be put down to that addition.
  auto base = [&cert] {
    return Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, cert.der);
  };
  // Drops the tag byte and the one length byte of the DER INTEGER, leaving the bare number.
  // CKA_SERIAL_NUMBER is compared as a full encoding, so this shorter form counts as a mismatch.
  Bytes serialContents(cert.serial.begin() + 2, cert.serial.end());
  Bytes truncated(cert.der.begin(), cert.der.end() - 1);
  // Subject, issuer and serial number are optional, but if given they must equal what the
  // certificate contains. An empty subject counts as not given, and a certificate without any
  // value is accepted. A mismatch is CKR_TEMPLATE_INCONSISTENT, a value that cannot be used is
  // CKR_ATTRIBUTE_VALUE_INVALID, and an attribute foreign to the class is
  // CKR_ATTRIBUTE_TYPE_INVALID.
  const std::vector<CertCase> cases = {
      {"class and value only", base, CKR_OK},
      {"no value", [] { return Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "x"); },
       CKR_OK},
      {"its own subject", [&] { return base().bytes(CKA_SUBJECT, cert.subject); }, CKR_OK},
      {"another subject", [&] { return base().bytes(CKA_SUBJECT, other.subject); },
       CKR_TEMPLATE_INCONSISTENT},
      {"the issuer as subject", [&] { return base().bytes(CKA_SUBJECT, cert.issuer); },
       CKR_TEMPLATE_INCONSISTENT},
      {"empty subject", [&] { return base().bytes(CKA_SUBJECT, Bytes{}); }, CKR_OK},
      {"its own issuer", [&] { return base().bytes(CKA_ISSUER, cert.issuer); }, CKR_OK},
      {"another issuer", [&] { return base().bytes(CKA_ISSUER, other.issuer); },
       CKR_TEMPLATE_INCONSISTENT},
      {"the subject as issuer", [&] { return base().bytes(CKA_ISSUER, cert.subject); },
       CKR_TEMPLATE_INCONSISTENT},
      {"its own serial number", [&] { return base().bytes(CKA_SERIAL_NUMBER, cert.serial); },
       CKR_OK},
      {"another serial number", [&] { return base().bytes(CKA_SERIAL_NUMBER, other.serial); },
       CKR_TEMPLATE_INCONSISTENT},
      {"serial number without tag and length",
       [&] { return base().bytes(CKA_SERIAL_NUMBER, serialContents); }, CKR_TEMPLATE_INCONSISTENT},
      {"all three",
       [&] {
         return base()
             .bytes(CKA_SUBJECT, cert.subject)
             .bytes(CKA_ISSUER, cert.issuer)
             .bytes(CKA_SERIAL_NUMBER, cert.serial);
       },
       CKR_OK},
      {"three random bytes as value",
       [] {
         // Creation decodes the value and refuses these bytes, unlike a later change of CKA_VALUE,
         // which stores such bytes as they are.
         return Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, Bytes{0x17, 0x42, 0x99});
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"truncated value",
       [&] { return Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, truncated); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"X.509 type", [&] { return base().ulong(CKA_CERTIFICATE_TYPE, CKC_X_509); }, CKR_OK},
      {"attribute certificate type",
       [&] { return base().ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"vendor certificate type",
       [&] { return base().ulong(CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"start date", [&] { return base().text(CKA_START_DATE, "20240101"); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"key type", [&] { return base().ulong(CKA_KEY_TYPE, CKK_RSA); }, CKR_ATTRIBUTE_TYPE_INVALID},
      {"application", [&] { return base().text(CKA_APPLICATION, "app"); },
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"token byte 2", [&] { return base().bytes(CKA_TOKEN, Bytes{2}); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"modifiable empty", [&] { return base().sized(CKA_MODIFIABLE, Bytes{1}, 0); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      // Ascending type order: CKA_CERTIFICATE_TYPE (0x80) before CKA_START_DATE (0x110).
      {"wrong type before unknown attribute",
       [&] { return base().text(CKA_START_DATE, "20240101").ulong(CKA_CERTIFICATE_TYPE, 1); },
       CKR_ATTRIBUTE_VALUE_INVALID},
      // The walk ends before the subject is compared.
      {"unknown attribute and wrong subject",
       [&] { return base().bytes(CKA_SUBJECT, other.subject).text(CKA_START_DATE, "20240101"); },
       CKR_ATTRIBUTE_TYPE_INVALID},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const CertCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string label = "cert-row-" + std::to_string(i);
    // Any label from the row is removed first. The "no value" row brings the label "x", which as
    // the first of two records would hide the one added here.
    Attrs attrs = c.attrs().without(CKA_LABEL).text(CKA_LABEL, label);
    CK_OBJECT_HANDLE h = 0;
    EXPECT_RV(c.rv, create(rw, attrs, &h));
    EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, label)).size(), c.rv == CKR_OK ? 1u : 0u)
        << "a failed create stores nothing";
  }
}

TEST_F(ObjectsTest, CertificateAnswersWhatOpenSslReadsFromIt) {
  loginUser();
  const TestCertificate cert = makeCertificate("Read Back Subject", "Read Back Issuer");
  ASSERT_FALSE(cert.der.empty());
  // The serial number is a DER INTEGER: byte 0 is the tag 02, byte 1 the length, and the contents
  // start at byte 2. DER puts a zero in front of a positive number whose top bit is set, and this
  // test needs that zero to see whether the module keeps it.
  ASSERT_EQ(cert.serial[0], 0x02);
  ASSERT_EQ(cert.serial[2], 0x00) << "the test serial number needs a leading zero";
  CK_OBJECT_HANDLE h =
      mustCreate(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_VALUE, cert.der));
  EXPECT_EQ(value(h, CKA_VALUE), cert.der);
  EXPECT_EQ(value(h, CKA_SUBJECT), cert.subject);
  EXPECT_EQ(value(h, CKA_ISSUER), cert.issuer);
  EXPECT_EQ(value(h, CKA_SERIAL_NUMBER), cert.serial) << "with its INTEGER tag and length";
  // Guards the two checks above: with equal names, a module that mixed up subject and issuer would
  // pass unnoticed.
  EXPECT_NE(cert.subject, cert.issuer);
  EXPECT_EQ(ulongValue(h, CKA_CERTIFICATE_TYPE), CKC_X_509);
  EXPECT_FALSE(boolValue(h, CKA_TRUSTED));
  // Label and id were not in the template. They are answered with length 0 and not refused.
  EXPECT_EQ(read(h, CKA_LABEL).length, 0u);
  EXPECT_EQ(read(h, CKA_ID).length, 0u);
  EXPECT_FALSE(boolValue(h, CKA_TOKEN));
  EXPECT_FALSE(boolValue(h, CKA_PRIVATE));
  EXPECT_TRUE(boolValue(h, CKA_MODIFIABLE));

#ifdef _WIN32
  // No openssl command in the Windows set-up: OpenSSL's library reads the
  // serial number instead, as the command would.
  const unsigned char* p = cert.der.data();
  // d2i_X509 advances the pointer it is given, so it works on the copy p and not on the start of
  // the buffer. The parsed certificate is owned by the smart pointer.
  const X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  ASSERT_TRUE(parsed);
  // X509_get0_serialNumber returns a pointer that still belongs to the certificate, whereas
  // ASN1_INTEGER_to_BN allocates a new number when its second argument is null. Only the second
  // needs an owner of its own.
  const QRNOsslPtr<BIGNUM, BN_free> number(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(parsed.get()), nullptr));
  ASSERT_TRUE(number);
  // BN_num_bytes gives the shortest length, so the leading zero of the encoding is gone. That
  // matches the comparison below, which strips it from the module's answer.
  Bytes raw(static_cast<size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), raw.data());
  std::string digits = hexOf(raw);
  // The command prints upper-case digits, so the text is brought to the same form. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string out = "serial=" + digits;
#else
  // The command-line tool reads the same serial number from the file.
  TempDir dir("qrnp11-cert");
  writeFile(dir.file("cert.der"), std::string(cert.der.begin(), cert.der.end()));
  const std::string command = "openssl x509 -inform DER -noout -serial -in '" +
                              dir.file("cert.der") + "' > '" + dir.file("out") + "' 2>&1";
  // The checks on the module's own answers have already run by now, so skipping loses just the
  // comparison with the command.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl command is not available";
  std::string out = readFile(dir.file("out")).value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
#endif
  // The bytes come from the module again and not from cert.serial, so the external reader is
  // compared with what an application would get.
  const Bytes serial = value(h, CKA_SERIAL_NUMBER);
  ASSERT_GT(serial.size(), 3u);
  // The encoding 02 03 00 A1 B2, for example, leaves A1 B2, which is how the number is printed
  // after "serial=".
  std::string hex = hexOf(Bytes(serial.begin() + 3, serial.end()));  // without 02 len 00
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(out, "serial=" + hex);
}

TEST_F(ObjectsTest, CertificateWithoutValue) {
  loginUser();
  CK_OBJECT_HANDLE h =
      mustCreate(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "empty"));
  // A missing value is an empty attribute, not an unknown one, so the read succeeds.
  EXPECT_EQ(read(h, CKA_VALUE).length, 0u);
  // The derived attributes of an empty value are either empty or refused
  // as a library failure; never anything else.
  for (CK_ATTRIBUTE_TYPE type : {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER}) {
    AttributeRead r = read(h, type);
    // Two outcomes are allowed, because an empty value has no names or serial number to extract.
    // Any bytes returned here would have to be invented.
    EXPECT_TRUE((r.rv == CKR_OK && r.length == 0) || r.rv == CKR_GENERAL_ERROR)
        << "attribute 0x" << std::hex << type << ": " << rvName(r.rv) << ", length " << r.length;
  }
}

// A byte-array value given as a null pointer with a length must never be
// read: it is refused, or taken as an empty value.
TEST_F(ObjectsTest, NullValueWithALengthIsNeverRead) {
  loginUser();
  const RsaKey& key = rsaKey(1024);
  const TestCertificate cert = makeCertificate("Null Subject", "Null Issuer");
  // Accepts either treatment, but ties the success code to its consequence: if the call returns
  // CKR_OK, the attribute must then read as empty and not as 16 bytes of something.
  auto refusedOrEmpty = [this](CK_RV rv, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type,
                               const char* what) {
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_ATTRIBUTE_VALUE_INVALID) << what << ": " << rvName(rv);
    if (rv == CKR_OK && h != 0) {
      EXPECT_EQ(read(h, type).length, 0u) << what;
    }
  };
  // Each template holds the null record as the first of its type. The label row therefore removes
  // the existing label beforehand; otherwise the null record would be ignored as a repetition and
  // nothing would be tested.
  const std::vector<std::tuple<const char*, Attrs, CK_ATTRIBUTE_TYPE>> creations = {
      {"secret key label",
       secretKeyTemplate("", bytesOf("0123456789abcdef")).without(CKA_LABEL).null(CKA_LABEL, 16),
       CKA_LABEL},
      {"secret key id", secretKeyTemplate("n", bytesOf("0123456789abcdef")).null(CKA_ID, 16),
       CKA_ID},
      {"secret key subject",
       secretKeyTemplate("n", bytesOf("0123456789abcdef")).null(CKA_SUBJECT, 16), CKA_SUBJECT},
      {"certificate id", certificateTemplate(cert, "n").null(CKA_ID, 16), CKA_ID},
      {"public key subject", rsaPublicTemplate(key, "n").null(CKA_SUBJECT, 16), CKA_SUBJECT},
      {"private key id", rsaPrivateTemplate(key, "n").null(CKA_ID, 16), CKA_ID},
  };
  for (auto [what, attrs, type] : creations) {
    CK_OBJECT_HANDLE h = 0;
    refusedOrEmpty(create(rw, attrs, &h), h, type, what);
  }
  // Values the object cannot be made without: any refusal, no crash.
  const std::vector<std::pair<const char*, Attrs>> required = {
      {"certificate value", Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).null(CKA_VALUE, 1000)},
      {"modulus", rsaPublicTemplate(key, "n").without(CKA_MODULUS).null(CKA_MODULUS, 128)},
      {"private exponent",
       rsaPrivateTemplate(key, "n").without(CKA_PRIVATE_EXPONENT).null(CKA_PRIVATE_EXPONENT, 128)},
  };
  for (auto [what, attrs] : required) {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = create(rw, attrs, &h);
    // An object that was made after all is removed at once. A certificate left over with an empty
    // value could otherwise match the search for an empty subject at the end of this test.
    if (rv == CKR_OK) {
      EXPECT_RV(CKR_OK, destroy(h)) << what;
    }
  }

  // Both objects start with a real value in one of the attributes changed below, so the change has
  // something to replace.
  const CK_OBJECT_HANDLE c = mustCreate(certificateTemplate(cert, "n").text(CKA_ID, "keep"));
  const CK_OBJECT_HANDLE s =
      mustCreate(secretKeyTemplate("n", bytesOf("0123456789abcdef")).text(CKA_SUBJECT, "keep"));
  for (auto [h, type] : {std::pair{c, CKA_ID}, std::pair{c, CKA_VALUE}, std::pair{s, CKA_SUBJECT},
                         std::pair{s, CKA_ID}}) {
    refusedOrEmpty(set(h, Attrs().null(type, 16)), h, type, "change");
  }
  // The label is the exception to the rule above: the call succeeds, yet the old label stays
  // instead of becoming empty.
  EXPECT_RV(CKR_OK, set(c, Attrs().null(CKA_LABEL, 16))) << "a null label changes nothing";
  EXPECT_EQ(value(c, CKA_LABEL), bytesOf("n"));

  // In a search: refused, or compared as an empty value (which nothing here has).
  SearchResult r = find(Attrs().null(CKA_ID, 16));
  // Just the return code is checked, since objects made above without an id may match an empty
  // one.
  EXPECT_TRUE(r.rv == CKR_OK || r.rv == CKR_ATTRIBUTE_VALUE_INVALID) << rvName(r.rv);
  r = find(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).null(CKA_SUBJECT, 16));
  EXPECT_TRUE((r.rv == CKR_OK && r.handles.empty()) || r.rv == CKR_ATTRIBUTE_VALUE_INVALID)
      << rvName(r.rv);
}

// ---- who may reach which object -------------------------------------------------------

TEST_F(ObjectsTest, BeforeTheFirstLoginHandlesAnswerDeviceMemory) {
  // The state under test exists only until the first successful login of a module run, so the test
  // begins with a fresh one.
  restartModule();
  const TestCertificate cert = makeCertificate("Early Subject", "Early Issuer");
  CK_OBJECT_HANDLE secret =
      mustCreate(secretKeyTemplate("early-secret", bytesOf("0123456789abcdef")));
  CK_OBJECT_HANDLE certificate = mustCreate(certificateTemplate(cert, "early-cert"));
  // Handles grow in order of creation, and the search below returns its results in that order.
  ASSERT_LT(secret, certificate);
  Attrs tokenObject =
      secretKeyTemplate("early-token", bytesOf("0123456789abcdef")).boolean(CKA_TOKEN, true);
  CK_OBJECT_HANDLE h = 0;
  EXPECT_RV(CKR_DEVICE_MEMORY, create(rw, tokenObject, &h))
      << "token objects need the key database";

  // Searching already works before the login, although the handles it returns cannot be used yet.
  // An application sees the objects but gets CKR_DEVICE_MEMORY when it touches them.
  EXPECT_EQ(handlesOf(Attrs{}), (std::vector<CK_OBJECT_HANDLE>{secret, certificate}));
  EXPECT_TRUE(handlesOf(Attrs().boolean(CKA_PRIVATE, true)).empty());
  EXPECT_TRUE(handlesOf(Attrs().boolean(CKA_TOKEN, true)).empty());

  // Known and unknown handles must get the same code, so the failure comes before the handle is
  // looked up. After the login the unknown handle gets CKR_OBJECT_HANDLE_INVALID instead.
  auto lookups = [&](CK_RV expected, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_RV(expected, read(secret, CKA_LABEL).rv);
    EXPECT_RV(expected, set(certificate, Attrs().text(CKA_LABEL, "changed")));
    EXPECT_RV(expected, destroy(0x7FFFFFF0)) << "an unknown handle";
  };
  lookups(CKR_DEVICE_MEMORY, "before any login");
  // A wrong PIN must not count as the first login, so the lookups are repeated with the same
  // expectation.
  EXPECT_RV(CKR_PIN_INCORRECT, login(rw, CKU_USER, "wrong pin"));
  lookups(CKR_DEVICE_MEMORY, "after a refused login");
  EXPECT_RV(CKR_DEVICE_MEMORY, destroy(secret));

  loginUser();
  // This also shows that the refused destroy left the object in place.
  EXPECT_EQ(value(secret, CKA_LABEL), bytesOf("early-secret"));
  EXPECT_EQ(value(certificate, CKA_LABEL), bytesOf("early-cert"))
      << "the refused change stored nothing";
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, destroy(0x7FFFFFF0));
  logout();
  EXPECT_EQ(value(secret, CKA_LABEL), bytesOf("early-secret")) << "the key database stays open";
  EXPECT_RV(CKR_OK, create(rw, tokenObject, &h)) << "public token object without a login";
}

TEST_F(ObjectsTest, PrivateObjectsGetNewHandlesAtLogout) {
  const TestCertificate cert = makeCertificate("Logout Subject", "Logout Issuer");
  loginUser();
  auto make = [&](const std::string& label, bool token, bool priv) {
    return mustCreate(
        certificateTemplate(cert, label).boolean(CKA_TOKEN, token).boolean(CKA_PRIVATE, priv));
  };
  // The mix of token and session, private and public objects is created in an order that differs
  // from the search order. The private key comes last and so has the highest handle, which the
  // comparison after the next login uses.
  const CK_OBJECT_HANDLE sessionPrivate = make("session-private", false, true);
  const CK_OBJECT_HANDLE tokenPrivate = make("token-private", true, true);
  const CK_OBJECT_HANDLE sessionPublic = make("session-public", false, false);
  const CK_OBJECT_HANDLE tokenPublic = make("token-public", true, false);
  const CK_OBJECT_HANDLE privateKey = mustCreate(rsaPrivateTemplate(rsaKey(1024), "session-key"));
  EXPECT_EQ(handlesOf(Attrs{}),
            (std::vector<CK_OBJECT_HANDLE>{tokenPrivate, tokenPublic, sessionPrivate, sessionPublic,
                                           privateKey}))
      << "token objects first, each group in ascending handle order";

  // Opened before the logout, so the test also sees that the old handles die in every session and
  // not just in the one that logs out.
  CK_SESSION_HANDLE other = openSession(slot);
  logout();
  for (CK_OBJECT_HANDLE h : {sessionPrivate, tokenPrivate, privateKey}) {
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(h, CKA_LABEL).rv) << h;
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(h, CKA_LABEL, other).rv) << h;
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, set(h, Attrs().text(CKA_LABEL, "x"))) << h;
    // Destroying through an old handle must fail as well; the objects are hidden, not deleted, and
    // are found again after the next login.
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, destroy(h)) << h;
  }
  EXPECT_EQ(value(sessionPublic, CKA_LABEL), bytesOf("session-public"));
  EXPECT_EQ(value(tokenPublic, CKA_LABEL), bytesOf("token-public"));
  EXPECT_EQ(handlesOf(Attrs{}), (std::vector<CK_OBJECT_HANDLE>{tokenPublic, sessionPublic}));
  EXPECT_TRUE(handlesOf(Attrs().boolean(CKA_PRIVATE, true)).empty());
  EXPECT_EQ(handlesOf(Attrs().boolean(CKA_PRIVATE, false)),
            (std::vector<CK_OBJECT_HANDLE>{tokenPublic, sessionPublic}));

  // The login goes through the other session, while the searches below still use rw. Both see the
  // private objects again, since the login covers the whole token.
  loginUser(other);
  auto one = [&](const std::string& label) {
    auto found = handlesOf(Attrs().text(CKA_LABEL, label));
    EXPECT_EQ(found.size(), 1u) << label;
    // Gives an invalid handle when nothing was found, so the test goes on with failing checks
    // instead of reading past an empty vector.
    return found.empty() ? CK_INVALID_HANDLE : found[0];
  };
  const CK_OBJECT_HANDLE newSessionPrivate = one("session-private");
  const CK_OBJECT_HANDLE newTokenPrivate = one("token-private");
  const CK_OBJECT_HANDLE newPrivateKey = one("session-key");
  for (CK_OBJECT_HANDLE h : {newSessionPrivate, newTokenPrivate, newPrivateKey}) {
    EXPECT_GT(h, privateKey) << "new handles are higher than every earlier one";
  }
  // Public objects keep their handles through logout and login.
  EXPECT_EQ(one("session-public"), sessionPublic);
  EXPECT_EQ(one("token-public"), tokenPublic);
  // The old handles stay dead after the new login. An application has to search again and may not
  // hold on to a private handle across a logout.
  for (CK_OBJECT_HANDLE h : {sessionPrivate, tokenPrivate, privateKey}) {
    EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(h, CKA_LABEL).rv) << "old handle " << h;
  }
  EXPECT_TRUE(boolValue(newTokenPrivate, CKA_TOKEN));
  EXPECT_EQ(value(newPrivateKey, CKA_MODULUS), rsaKey(1024).n) << "the key survives the new handle";
  std::vector<CK_OBJECT_HANDLE> sessionGroup = {sessionPublic, newSessionPrivate, newPrivateKey};
  // The test does not fix the order in which the private objects get their new handles, so the
  // session group is sorted. The token pair needs no sorting, because the new private handle was
  // already shown to be higher than every earlier one.
  std::sort(sessionGroup.begin(), sessionGroup.end());
  std::vector<CK_OBJECT_HANDLE> expected = {tokenPublic, newTokenPrivate};
  expected.insert(expected.end(), sessionGroup.begin(), sessionGroup.end());
  EXPECT_EQ(handlesOf(Attrs{}), expected);
}

TEST_F(ObjectsTest, ReadOnlySessionCannotChangeTokenObjects) {
  const TestCertificate cert = makeCertificate("RO Subject", "RO Issuer");
  loginUser();
  const CK_OBJECT_HANDLE token =
      mustCreate(certificateTemplate(cert, "token").boolean(CKA_TOKEN, true));
  const CK_OBJECT_HANDLE session = mustCreate(certificateTemplate(cert, "session"));
  CK_SESSION_HANDLE ro = openSession(slot, CKF_SERIAL_SESSION);
  EXPECT_RV(CKR_SESSION_READ_ONLY, set(token, Attrs().text(CKA_LABEL, "changed"), ro));
  // On a read-write session a class in the template gives CKR_ATTRIBUTE_TYPE_INVALID, so the code
  // here shows that the session is judged first.
  EXPECT_RV(CKR_SESSION_READ_ONLY, set(token, Attrs().ulong(CKA_CLASS, 1), ro))
      << "refused before the template is looked at";
  EXPECT_RV(CKR_SESSION_READ_ONLY, destroy(token, ro));
  EXPECT_EQ(value(token, CKA_LABEL, ro), bytesOf("token"));
  EXPECT_EQ(handlesOf(Attrs().boolean(CKA_TOKEN, true), ro), std::vector<CK_OBJECT_HANDLE>{token});

  // The restriction concerns token objects. A session object may be changed and destroyed through
  // a read-only session, even one that did not create it.
  EXPECT_RV(CKR_OK, set(session, Attrs().text(CKA_LABEL, "changed"), ro));
  EXPECT_EQ(value(session, CKA_LABEL), bytesOf("changed"));
  EXPECT_RV(CKR_OK, destroy(session, ro));
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, destroy(session, ro));

  EXPECT_RV(CKR_OK, set(token, Attrs().text(CKA_LABEL, "changed"), rw));
  // The change made through rw is visible in the read-only session at once, as both look at the
  // same object.
  EXPECT_EQ(value(token, CKA_LABEL, ro), bytesOf("changed"));
  EXPECT_RV(CKR_OK, destroy(token, rw));
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(token, CKA_LABEL, ro).rv);
  EXPECT_TRUE(handlesOf(Attrs{}).empty());
}

TEST_F(ObjectsTest, WriteProtectedTokenTakesNoTokenObjects) {
  // TokenFlags 0xF: random generator, write protected, login required, PIN set.
  restartModule("TokenFlags=0xF\n");
  Attrs tokenSecret =
      secretKeyTemplate("protected", bytesOf("0123456789abcdef")).boolean(CKA_TOKEN, true);
  CK_OBJECT_HANDLE h = 0;
  // With an ordinary token this call gives CKR_DEVICE_MEMORY before the first login. The different
  // code shows that write protection is checked before the key database is needed.
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, create(rw, tokenSecret, &h)) << "before any login";
  loginUser();
  // Clears whatever the user can see, so the exact list expected below holds the new session
  // object and nothing older.
  destroyVisibleObjects();
  EXPECT_RV(CKR_TOKEN_WRITE_PROTECTED, create(rw, tokenSecret, &h));
  const CK_OBJECT_HANDLE session =
      mustCreate(secretKeyTemplate("protected", bytesOf("0123456789abcdef")));
  EXPECT_RV(CKR_OK, set(session, Attrs().text(CKA_LABEL, "session")));
  EXPECT_EQ(handlesOf(Attrs{}), std::vector<CK_OBJECT_HANDLE>{session});
  EXPECT_RV(CKR_OK, destroy(session));
}

TEST_F(ObjectsTest, SessionObjectsBelongToNoSession) {
  // Two slots, separated by the empty line. The first names a key database; the second is there to
  // check that session objects are not tied to a slot.
  restartModule("KDB=qrncmspkcs11.tok\n\nLabel=Second\n");
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  loginUser();  // opens the first slot's key database

  CK_SESSION_HANDLE a = openSession(slot);
  CK_SESSION_HANDLE b = openSession(slot, CKF_SERIAL_SESSION);
  CK_SESSION_HANDLE elsewhere = openSession(ids[1], CKF_SERIAL_SESSION);
  const CK_OBJECT_HANDLE made =
      mustCreate(secretKeyTemplate("shared", bytesOf("0123456789abcdef")), a);
  // PKCS #11 ties a session object to the session that created it, but here it stays usable. An
  // application must destroy such objects itself, since closing the session does not remove them.
  EXPECT_RV(CKR_OK, f->C_CloseSession(a));
  EXPECT_EQ(value(made, CKA_LABEL, b), bytesOf("shared")) << "survives the session that made it";
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "shared"), b), std::vector<CK_OBJECT_HANDLE>{made});
  EXPECT_EQ(handlesOf(Attrs().text(CKA_LABEL, "shared"), elsewhere),
            std::vector<CK_OBJECT_HANDLE>{made})
      << "one store for every slot";
  // The session b is read-only and did not create the object; neither stops it. The other slot
  // loses sight of the object too, as the next check shows.
  EXPECT_RV(CKR_OK, destroy(made, b)) << "any session may destroy a session object";
  EXPECT_TRUE(handlesOf(Attrs().text(CKA_LABEL, "shared"), elsewhere).empty());
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(made, CKA_LABEL, b).rv);
}

TEST_F(ObjectsTest, SessionObjectsOutliveFinalize) {
  loginUser();
  const CK_OBJECT_HANDLE made =
      mustCreate(secretKeyTemplate("lasting", bytesOf("0123456789abcdef")));
  const CK_OBJECT_HANDLE token =
      mustCreate(secretKeyTemplate("token", bytesOf("0123456789abcdef")).boolean(CKA_TOKEN, true));
  restartModule();
  // No login has happened since the restart, but the secret key is public and so visible to a
  // search. The list is exact: the token object must not show up in any form.
  EXPECT_EQ(handlesOf(Attrs{}), std::vector<CK_OBJECT_HANDLE>{made})
      << "session objects stay with the module; the token's secret key is not stored";
  loginUser();
  EXPECT_EQ(value(made, CKA_LABEL), bytesOf("lasting"));
  // The handle was valid before the restart. After the login the key database is open again, so
  // the answer is an invalid handle and not CKR_DEVICE_MEMORY.
  EXPECT_RV(CKR_OBJECT_HANDLE_INVALID, read(token, CKA_LABEL).rv);
}

}  // namespace
}  // namespace qrntest
