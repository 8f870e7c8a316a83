// Object search through the entry points: how a template is compared with
// each object (ascending type order, the readers' refusals, derived values),
// which objects are visible, the order of the handles, batching, and the
// life of a search in a session.
#include <map>

#include "object_support.h"

namespace qrntest {
namespace {

// Starts the token with the default configuration, that is, without any extra lines. Logging in is
// left to the tests, because one of them works without it.
class SearchTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    // ASSERT failures in the base SetUp do not leave this function, so it has to stop by itself
    // before starting a token.
    if (HasFatalFailure()) return;
    startToken();
  }
};

// When rv is an error, found stays empty and the main loop does not compare handles. Names are
// used because the handles are not known until the objects have been created.
struct MatchCase {
  const char* what;
  Attrs attrs;
  CK_RV rv;
  std::vector<std::string> found;  // names, in the order of the results
};

// Attributes are compared in ascending type order, whatever order the caller used, and an object
// is dropped at its first mismatch. An attribute the object's class refuses ends the search with
// an error. CKA_KEY_TYPE alone therefore fails on reaching the certificate, but with CKA_CLASS =
// CKO_SECRET_KEY beside it the certificate is dropped on its class, the lower type, and the search
// succeeds.
TEST_F(SearchTest, TemplatesAreComparedInTypeOrderWithTheReadersChecks) {
  loginUser();
  const RsaKey& key = rsaKey(1024);
  // Its modulus serves the "another modulus" case; no object is created from this key.
  const RsaKey& otherKey = rsaKey(2048);
  const TestCertificate cert = makeCertificate("Search Subject", "Search Issuer");
  // Never created as an object. Its subject and serial number go into templates that are well
  // formed but must match nothing.
  const TestCertificate other = makeCertificate("Other Subject", "Other Issuer", 3);
  // Maps the names used in the tables to handles. Looking up a misspelt name would insert handle
  // 0, which then fails the comparison.
  std::map<std::string, CK_OBJECT_HANDLE> h;
  // The creation order secret, public, private, cert is also the order in which the tables list
  // their results, so moving one of these calls means reordering the expected names.
  h["secret"] =
      mustCreate(secretKeyTemplate("m-secret", bytesOf("0123456789abcdef")).text(CKA_ID, "id-s"));
  // Shares its label with the certificate and its id with the private key, so those searches
  // return two objects. The dates serve the length cases: "202401319" matches because eight
  // characters are compared, "20240131x" is refused because the extra character must still be a
  // digit, and seven digits are too few.
  h["public"] = mustCreate(rsaPublicTemplate(key, "m-shared")
                               .text(CKA_ID, "id-p")
                               .text(CKA_START_DATE, "20240131")
                               .text(CKA_END_DATE, "20341231"));
  // Built from the same key as the public object, yet a search by CKA_MODULUS within this class
  // answers CKR_ATTRIBUTE_TYPE_INVALID instead of matching.
  h["private"] = mustCreate(rsaPrivateTemplate(key, "m-private").text(CKA_ID, "id-p"));

  // No certificate yet: a template that a certificate would refuse finds
  // nothing and does not fail.
  EXPECT_TRUE(
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TRUSTED, true)).empty());
  // Must come after the probe above. Once this object exists, the same template fails with
  // CKR_ATTRIBUTE_TYPE_INVALID, as the "trusted true" case in the table shows.
  h["cert"] = mustCreate(certificateTemplate(cert, "m-shared").text(CKA_ID, "id-c"));

  // Starts a template with the class. CKA_CLASS has the lowest type number, so it is compared
  // first and keeps objects of other classes from meeting the attributes added after it.
  auto cls = [](CK_OBJECT_CLASS c) { return Attrs().ulong(CKA_CLASS, c); };
  const Bytes n = key.n;
  // 129 bytes for a 128-byte modulus. Moduli and public exponents are compared as numbers, so
  // leading zeros do not prevent a match.
  Bytes paddedN = concat(Bytes{0}, n);
  // 127 bytes, all equal to the start of the modulus: a prefix must not count as a match.
  Bytes shortN(n.begin(), n.end() - 1);
  // For fixed-size values a length that is too short is an error, while extra bytes are ignored: a
  // class followed by eight more bytes still finds the certificate, and the token value {0, 7, 7}
  // reads as false. Labels are compared over their whole length, so "m-shar" finds nothing and is
  // no error. A date that was never given compares equal to "00000000".
  const std::vector<MatchCase> cases = {
      {"empty template", Attrs{}, CKR_OK, {"secret", "public", "private", "cert"}},
      {"class certificate", cls(CKO_CERTIFICATE), CKR_OK, {"cert"}},
      {"class private key", cls(CKO_PRIVATE_KEY), CKR_OK, {"private"}},
      {"class 5", cls(5), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"class of half length",
       Attrs().sized(CKA_CLASS, ulongBytes(CKO_CERTIFICATE), sizeof(CK_ULONG) / 2),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"class with a longer record",
       Attrs().bytes(CKA_CLASS, concat(ulongBytes(CKO_CERTIFICATE), Bytes(8, 0xEE))),
       CKR_OK,
       {"cert"}},
      {"class without value",
       Attrs().null(CKA_CLASS, sizeof(CK_ULONG)),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"token byte 2", Attrs().bytes(CKA_TOKEN, Bytes{2}), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"token of length 0", Attrs().sized(CKA_TOKEN, Bytes{0}, 0), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"token without value", Attrs().null(CKA_TOKEN, 1), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"token true", Attrs().boolean(CKA_TOKEN, true), CKR_OK, {}},
      {"token false",
       Attrs().boolean(CKA_TOKEN, false),
       CKR_OK,
       {"secret", "public", "private", "cert"}},
      {"token false with a longer record",
       Attrs().bytes(CKA_TOKEN, Bytes{0, 7, 7}),
       CKR_OK,
       {"secret", "public", "private", "cert"}},
      {"key type alone meets the certificate",
       Attrs().ulong(CKA_KEY_TYPE, CKK_AES),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"key type after the class",
       cls(CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES),
       CKR_OK,
       {"secret"}},
      {"key type before the class in the caller's order",
       Attrs().ulong(CKA_KEY_TYPE, CKK_AES).ulong(CKA_CLASS, CKO_SECRET_KEY),
       CKR_OK,
       {"secret"}},
      {"key type 6", cls(CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, 6), CKR_ATTRIBUTE_VALUE_INVALID, {}},
      {"repeated class: the first counts",
       cls(CKO_SECRET_KEY).ulong(CKA_CLASS, CKO_CERTIFICATE),
       CKR_OK,
       {"secret"}},
      {"label", Attrs().text(CKA_LABEL, "m-shared"), CKR_OK, {"public", "cert"}},
      {"prefix of a label", Attrs().text(CKA_LABEL, "m-shar"), CKR_OK, {}},
      {"empty label", Attrs().text(CKA_LABEL, ""), CKR_OK, {}},
      {"id", Attrs().text(CKA_ID, "id-p"), CKR_OK, {"public", "private"}},
      {"id and class",
       Attrs().text(CKA_ID, "id-p").ulong(CKA_CLASS, CKO_PRIVATE_KEY),
       CKR_OK,
       {"private"}},
      {"private true", Attrs().boolean(CKA_PRIVATE, true), CKR_OK, {"private"}},
      {"private false", Attrs().boolean(CKA_PRIVATE, false), CKR_OK, {"secret", "public", "cert"}},
      {"modifiable",
       Attrs().boolean(CKA_MODIFIABLE, true),
       CKR_OK,
       {"secret", "public", "private", "cert"}},
      {"local meets the certificate",
       Attrs().boolean(CKA_LOCAL, false),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"local of a secret key", cls(CKO_SECRET_KEY).boolean(CKA_LOCAL, false), CKR_OK, {"secret"}},
      {"subject", cls(CKO_CERTIFICATE).bytes(CKA_SUBJECT, cert.subject), CKR_OK, {"cert"}},
      {"other subject", cls(CKO_CERTIFICATE).bytes(CKA_SUBJECT, other.subject), CKR_OK, {}},
      {"issuer and serial number",
       cls(CKO_CERTIFICATE).bytes(CKA_ISSUER, cert.issuer).bytes(CKA_SERIAL_NUMBER, cert.serial),
       CKR_OK,
       {"cert"}},
      {"subject as issuer", cls(CKO_CERTIFICATE).bytes(CKA_ISSUER, cert.subject), CKR_OK, {}},
      {"other serial number",
       cls(CKO_CERTIFICATE).bytes(CKA_SERIAL_NUMBER, other.serial),
       CKR_OK,
       {}},
      {"certificate value", cls(CKO_CERTIFICATE).bytes(CKA_VALUE, cert.der), CKR_OK, {"cert"}},
      {"certificate type X.509",
       cls(CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509),
       CKR_OK,
       {"cert"}},
      {"certificate type 1",
       cls(CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"trusted true meets a certificate",
       cls(CKO_CERTIFICATE).boolean(CKA_TRUSTED, true),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"trusted false meets a certificate",
       cls(CKO_CERTIFICATE).boolean(CKA_TRUSTED, false),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"modulus", cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, n), CKR_OK, {"public"}},
      {"modulus with a leading zero",
       cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, paddedN),
       CKR_OK,
       {"public"}},
      {"modulus one byte short", cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, shortN), CKR_OK, {}},
      {"another modulus", cls(CKO_PUBLIC_KEY).bytes(CKA_MODULUS, otherKey.n), CKR_OK, {}},
      {"public exponent with leading zeros",
       cls(CKO_PUBLIC_KEY).bytes(CKA_PUBLIC_EXPONENT, concat(Bytes{0, 0}, key.e)),
       CKR_OK,
       {"public"}},
      {"modulus of a private key is not compared",
       cls(CKO_PRIVATE_KEY).bytes(CKA_MODULUS, n),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"prime of a public key is not compared",
       cls(CKO_PUBLIC_KEY).bytes(CKA_PRIME, n),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"EC parameters of an RSA key",
       cls(CKO_PUBLIC_KEY).bytes(CKA_EC_PARAMS, p256Params()),
       CKR_OK,
       {}},
      {"secret key value is not compared",
       cls(CKO_SECRET_KEY).text(CKA_VALUE, "0123456789abcdef"),
       CKR_ATTRIBUTE_TYPE_INVALID,
       {}},
      {"date never given",
       cls(CKO_SECRET_KEY).text(CKA_START_DATE, "00000000"),
       CKR_OK,
       {"secret"}},
      {"date given", cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "20240131"), CKR_OK, {"public"}},
      {"end date given", cls(CKO_PUBLIC_KEY).text(CKA_END_DATE, "20341231"), CKR_OK, {"public"}},
      {"other date", cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "20240130"), CKR_OK, {}},
      {"date with a dash",
       cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "2024-131"),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"date of 9 digits",
       cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "202401319"),
       CKR_OK,
       {"public"}},
      {"date of 9 characters, the last no digit",
       cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "20240131x"),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"date of 7 digits",
       cls(CKO_PUBLIC_KEY).text(CKA_START_DATE, "2024013"),
       CKR_ATTRIBUTE_VALUE_INVALID,
       {}},
      {"secret key encrypts", cls(CKO_SECRET_KEY).boolean(CKA_ENCRYPT, true), CKR_OK, {"secret"}},
      {"secret key does not encrypt", cls(CKO_SECRET_KEY).boolean(CKA_ENCRYPT, false), CKR_OK, {}},
      {"public key encrypts", cls(CKO_PUBLIC_KEY).boolean(CKA_ENCRYPT, true), CKR_OK, {"public"}},
      {"public key does not wrap",
       cls(CKO_PUBLIC_KEY).boolean(CKA_WRAP, false),
       CKR_OK,
       {"public"}},
      {"public key wraps", cls(CKO_PUBLIC_KEY).boolean(CKA_WRAP, true), CKR_OK, {}},
      {"public key verify-recovers",
       cls(CKO_PUBLIC_KEY).boolean(CKA_VERIFY_RECOVER, true),
       CKR_OK,
       {}},
      {"private key signs and decrypts",
       cls(CKO_PRIVATE_KEY).boolean(CKA_SIGN, true).boolean(CKA_DECRYPT, true),
       CKR_OK,
       {"private"}},
      {"private key not sensitive", cls(CKO_PRIVATE_KEY).boolean(CKA_SENSITIVE, false), CKR_OK, {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs a complete search and returns its code with the handles, so a refusal can be told apart
    // from an empty result.
    SearchResult r = find(c.attrs);
    EXPECT_RV(c.rv, r.rv);
    std::vector<CK_OBJECT_HANDLE> expected;
    // The vectors are compared element by element, so the order of the names in found is part of
    // the expectation.
    for (const std::string& name : c.found) expected.push_back(h[name]);
    if (r.rv == CKR_OK) {
      EXPECT_EQ(r.handles, expected);
    }
    // A failed start leaves the session idle.
    EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
    EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
  }

  // Nobody logged in: only public objects, whatever the template says.
  logout();
  // An object that may not be seen is passed over without an error: asking for CKA_PRIVATE true or
  // for the private key class succeeds with no results. The id shared by both keys now finds the
  // public one alone.
  const std::vector<MatchCase> publicCases = {
      {"empty template", Attrs{}, CKR_OK, {"secret", "public", "cert"}},
      {"private true", Attrs().boolean(CKA_PRIVATE, true), CKR_OK, {}},
      {"private false", Attrs().boolean(CKA_PRIVATE, false), CKR_OK, {"secret", "public", "cert"}},
      {"class private key", cls(CKO_PRIVATE_KEY), CKR_OK, {}},
      {"id", Attrs().text(CKA_ID, "id-p"), CKR_OK, {"public"}},
  };
  for (const MatchCase& c : publicCases) {
    SCOPED_TRACE(std::string("logged out, ") + c.what);
    SearchResult r = find(c.attrs);
    EXPECT_RV(c.rv, r.rv);
    std::vector<CK_OBJECT_HANDLE> expected;
    for (const std::string& name : c.found) expected.push_back(h[name]);
    // Compared without looking at the code first, since every case in this table expects success.
    EXPECT_EQ(r.handles, expected);
  }
}

// Results list token objects before session objects and keep creation order within each group. The
// test checks this on whole searches, on batches and after objects have been destroyed.
TEST_F(SearchTest, TokenObjectsComeFirstAndBatchesTakeFromTheFront) {
  loginUser();
  auto secret = [](const std::string& label, bool token) {
    return secretKeyTemplate(label, bytesOf("0123456789abcdef")).boolean(CKA_TOKEN, token);
  };
  // Session and token objects are created alternately, so creation order (s1, t1, s2, t2, s3)
  // differs from the expected result order (t1, t2, s1, s2, s3). Created in groups, the two orders
  // could coincide and prove nothing.
  const CK_OBJECT_HANDLE s1 = mustCreate(secret("s1", false));
  const CK_OBJECT_HANDLE t1 = mustCreate(secret("t1", true));
  const CK_OBJECT_HANDLE s2 = mustCreate(secret("s2", false));
  const CK_OBJECT_HANDLE t2 = mustCreate(secret("t2", true));
  const CK_OBJECT_HANDLE s3 = mustCreate(secret("s3", false));
  const std::vector<CK_OBJECT_HANDLE> all = {t1, t2, s1, s2, s3};
  EXPECT_EQ(handlesOf(Attrs{}), all);
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_SECRET_KEY)), all);

  // Five results in steps of at most two: 2, 2, 1, then 0 for good.
  ASSERT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  std::vector<CK_OBJECT_HANDLE> got;
  // The two zeros at the end show that a search that has run out keeps answering CKR_OK with a
  // count of 0.
  for (CK_ULONG expectedCount : {2ul, 2ul, 1ul, 0ul, 0ul}) {
    // One element more than the maximum of 2 passed below, filled with a marker so that a write
    // past the maximum can be seen.
    CK_OBJECT_HANDLE out[3] = {0x5A5A, 0x5A5A, 0x5A5A};
    // Preset to a value no step may return, so a call that leaves the count unwritten is noticed,
    // also where 0 is expected.
    CK_ULONG n = 99;
    ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 2, &n));
    ASSERT_EQ(n, expectedCount);
    got.insert(got.end(), out, out + n);
    EXPECT_EQ(out[2], 0x5A5Au) << "no more than the maximum is written";
    // A short batch must leave the unused element alone: the third step returns one handle, so
    // out[1] still holds the marker.
    if (n < 2) {
      EXPECT_EQ(out[1], 0x5A5Au);
    }
  }
  EXPECT_EQ(got, all);
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));

  // A maximum of 0 takes nothing.
  ASSERT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  CK_OBJECT_HANDLE out[8] = {};
  CK_ULONG n = 99;
  ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 0, &n));
  EXPECT_EQ(n, 0u);
  // The call with a maximum of 0 must have left the search active and complete, so this one still
  // gets all five handles, in the same order.
  ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 8, &n));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(out, out + n), all);
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));

  // Destroyed objects leave the results of later searches.
  EXPECT_RV(CKR_OK, destroy(t1));
  EXPECT_RV(CKR_OK, destroy(s2));
  EXPECT_EQ(handlesOf(Attrs{}), (std::vector<CK_OBJECT_HANDLE>{t2, s1, s3}));
}

// A session counts as searching while found handles are still waiting to be fetched, not from
// start to C_FindObjectsFinal. Several steps below continue the search left open by the section
// before, so their order matters.
TEST_F(SearchTest, SearchIsActiveWhileHandlesWait) {
  loginUser();
  // Five objects, so that a fetch of 4 leaves exactly one waiting and a fetch of 8 takes
  // everything.
  for (int i = 0; i < 5; ++i) {
    mustCreate(secretKeyTemplate("k" + std::to_string(i), bytesOf("0123456789abcdef")));
  }
  CK_OBJECT_HANDLE out[8];
  CK_ULONG n = 0;
  // A valid template that matches nothing, in contrast to the next one, which is refused because 5
  // is not an accepted class.
  Attrs none = Attrs().text(CKA_LABEL, "no such label");
  Attrs bad = Attrs().ulong(CKA_CLASS, 5);

  // Found something, nothing fetched: a second start is refused.
  ASSERT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  EXPECT_RV(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(rw, nullptr, 0));
  // The refusal does not depend on the template: even one that would find nothing is turned away
  // while handles wait.
  EXPECT_RV(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(rw, none.data(), none.count()));
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0)) << "after C_FindObjectsFinal";

  // Part fetched: still active; all fetched: idle without C_FindObjectsFinal.
  ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 4, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_RV(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(rw, nullptr, 0));
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
  ASSERT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 8, &n));
  EXPECT_EQ(n, 5u);
  // Accepted without C_FindObjectsFinal because the fetch before took the last handle. This search
  // finds nothing, so it leaves the session idle for the next section.
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, none.data(), none.count())) << "all handed out";

  // Found nothing: idle at once.
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, none.data(), none.count()));
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));

  // A failed start leaves the session idle.
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, f->C_FindObjectsInit(rw, bad.data(), bad.count()));
  // Preset so that the 0 has to come from the call. Fetching in an idle session is no error here;
  // it succeeds with no handles.
  n = 99;
  EXPECT_RV(CKR_OK, f->C_FindObjects(rw, out, 8, &n));
  EXPECT_EQ(n, 0u);
  // Left open on purpose: its five waiting handles are what the section below checks against the
  // second session.
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));

  // Each session has its own search.
  CK_SESSION_HANDLE other = openSession(slot, CKF_SERIAL_SESSION);
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(other, nullptr, 0));
  ASSERT_RV(CKR_OK, f->C_FindObjects(other, out, 8, &n));
  EXPECT_EQ(n, 5u);
  // The other session has just fetched all its handles. If the two shared one search, rw would be
  // idle now and this start would succeed.
  EXPECT_RV(CKR_OPERATION_ACTIVE, f->C_FindObjectsInit(rw, nullptr, 0))
      << "rw's search is untouched";
  ASSERT_RV(CKR_OK, f->C_FindObjects(rw, out, 8, &n));
  EXPECT_EQ(n, 5u);
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(other));
}

// Runs without a login. Fetching and finishing are harmless when no search is active, and calls
// with missing arguments are refused without disturbing the session for later ones.
TEST_F(SearchTest, StepsWithoutSearchAndMissingArrays) {
  CK_OBJECT_HANDLE out[4];
  CK_ULONG n = 99;
  EXPECT_RV(CKR_OK, f->C_FindObjects(rw, out, 4, &n)) << "no search was ever started";
  EXPECT_EQ(n, 0u);
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw)) << "no search active";
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));

  // Possible without a login because this template makes a public object. It also gives the next
  // search a handle that waits while the null pointers are tried.
  mustCreate(secretKeyTemplate("one", bytesOf("0123456789abcdef")));
  ASSERT_RV(CKR_OK, f->C_FindObjectsInit(rw, nullptr, 0));
  // The two missing pointers have different codes: CKR_GENERAL_ERROR for the array and
  // CKR_FUNCTION_FAILED for the count.
  EXPECT_RV(CKR_GENERAL_ERROR, f->C_FindObjects(rw, nullptr, 4, &n)) << "no output array";
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_FindObjects(rw, out, 4, nullptr)) << "no count";
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
  Attrs one = Attrs().text(CKA_LABEL, "one");
  // A null template is accepted with a count of 0, where it means "everything", but a count of 1
  // promises an attribute that is not there.
  EXPECT_RV(CKR_TEMPLATE_INCOMPLETE, f->C_FindObjectsInit(rw, nullptr, 1));
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(rw, one.data(), one.count()))
      << "the refused start started nothing";
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(rw));
}

}  // namespace
}  // namespace qrntest
