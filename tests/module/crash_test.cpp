// A process that is saving its token file when it is killed (SIGKILL, no
// chance to clean up) leaves a file that still opens with the PIN and holds
// exactly the content of one completed save: the one before or the one
// after the change in flight, never a mix of the two, never something
// unreadable.
//
// A child process (this executable again, qrntestplatform.h) changes token
// objects in a loop and reports each change that returned over a pipe; the
// parent kills it at different moments and then compares the file (kdbtool
// list, and finally C_Login) with what the reported changes allow.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "kdb_support.h"

namespace qrntest {
namespace {

namespace fs = std::filesystem;

// The token objects: kCertificates certificates whose labels go back and
// forth between set A ("A-<i>") and set B ("B-<i>"), and one key pair kept
// under a placeholder, which every save signs anew.
constexpr int kCertificates = 24;
const std::string kPairLabel = "steady-pair";

std::string labelOf(char set, int i) { return std::string(1, set) + "-" + std::to_string(i); }

std::set<std::string> allOf(char set) {
  std::set<std::string> labels{kPairLabel};
  for (int i = 0; i < kCertificates; ++i) labels.insert(labelOf(set, i));
  return labels;
}

std::string describe(const std::set<std::string>& labels) {
  std::ostringstream out;
  for (const std::string& l : labels) out << l << " ";
  return out.str();
}

// ---- the child -------------------------------------------------------------

// C_Initialize, a read-write session, a user login; the handles of the
// certificates by index. Exits with code (and up) on failure.
std::vector<CK_OBJECT_HANDLE> childOpen(CK_FUNCTION_LIST* f, const std::string& userPin,
                                        CK_SESSION_HANDLE& session, int code) {
  if (f == nullptr) quickExit(code);
  if (f->C_Initialize(nullptr) != CKR_OK) quickExit(code);
  CK_SLOT_ID slots[4];
  CK_ULONG count = 4;
  if (f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0) quickExit(code + 1);
  if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
      CKR_OK) {
    quickExit(code + 2);
  }
  std::string pin = userPin;
  if (f->C_Login(session, CKU_USER, utf8(pin), pin.size()) != CKR_OK) quickExit(code + 3);
  std::vector<CK_OBJECT_HANDLE> handles(kCertificates, CK_INVALID_HANDLE);
  Attrs certs = Attrs().ulong(CKA_CLASS, CKO_CERTIFICATE).boolean(CKA_TOKEN, true);
  if (f->C_FindObjectsInit(session, certs.data(), certs.count()) != CKR_OK) quickExit(code + 4);
  CK_OBJECT_HANDLE found[2 * kCertificates];
  CK_ULONG n = 0;
  if (f->C_FindObjects(session, found, 2 * kCertificates, &n) != CKR_OK) quickExit(code + 5);
  f->C_FindObjectsFinal(session);
  for (CK_ULONG k = 0; k < n; ++k) {
    char label[32] = {};
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label - 1};
    if (f->C_GetAttributeValue(session, found[k], &a, 1) != CKR_OK) quickExit(code + 6);
    const int i = std::atoi(label + 2);
    if (i < 0 || i >= kCertificates) quickExit(code + 7);
    handles[static_cast<size_t>(i)] = found[k];
  }
  if (std::count(handles.begin(), handles.end(), CK_INVALID_HANDLE) != 0) quickExit(code + 8);
  return handles;
}

bool setLabel(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h,
              const std::string& label) {
  std::string l = label;
  CK_ATTRIBUTE a{CKA_LABEL, l.data(), static_cast<CK_ULONG>(l.size())};
  return f->C_SetAttributeValue(s, h, &a, 1) == CKR_OK;
}

void report(long value) {
  if (!writeToParent(&value, sizeof value)) quickExit(90);
}

// Write-through: change k renames certificate (k-1) mod N, to set B in odd
// rounds and to set A in even ones; args: the first k less one, the PIN.
int writeThroughChild(const std::vector<std::string>& args) {
  const long from = std::stol(args.at(0));
  CK_FUNCTION_LIST* f = p11();
  CK_SESSION_HANDLE s = 0;
  const auto handles = childOpen(f, args.at(1), s, 20);
  for (long k = from + 1; k < from + 100000; ++k) {
    const int i = static_cast<int>((k - 1) % kCertificates);
    const bool odd = ((k - 1) / kCertificates) % 2 == 0;
    if (!setLabel(f, s, handles[static_cast<size_t>(i)], labelOf(odd ? 'B' : 'A', i)))
      quickExit(40);
    report(k);
  }
  return 0;
}
const ChildRegistration kWriteThroughChild("crash-write-through", &writeThroughChild);

// Save at close: round r renames every certificate to set B (r even) or A
// (r odd), reports 2r+1, closes with C_Finalize and reports 2r+2; args:
// the first round, the PIN.
int saveAtCloseChild(const std::vector<std::string>& args) {
  const long from = std::stol(args.at(0));
  auto setOf = [](long round) { return round % 2 == 0 ? 'B' : 'A'; };
  CK_FUNCTION_LIST* f = p11();
  for (long round = from; round < from + 100000; ++round) {
    CK_SESSION_HANDLE s = 0;
    const auto handles = childOpen(f, args.at(1), s, 50);
    for (int i = 0; i < kCertificates; ++i) {
      if (!setLabel(f, s, handles[static_cast<size_t>(i)], labelOf(setOf(round), i))) quickExit(70);
    }
    report(2 * round + 1);
    if (f->C_Finalize(nullptr) != CKR_OK) quickExit(71);
    report(2 * round + 2);
  }
  return 0;
}
const ChildRegistration kSaveAtCloseChild("crash-save-at-close", &saveAtCloseChild);

// ---- the parent ------------------------------------------------------------

class CrashTest : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    tokenDir_ = inHome("crash");
    fs::create_directories(tokenDir_);
    tokenFile_ = tokenDir_ + "/c.tok";
  }

  // The token file with set A and the pair, written by the module itself.
  void prepare(const std::string& tokenInfo) {
    writeTokenInfo(tokenInfo);
    createTokenFile(tokenFile_, "Crash", kPin);
    initialize();
    slot = slotList().at(0);
    rw = openSession(slot);
    loginUser();
    for (CK_OBJECT_HANDLE h : handlesOf(Attrs().boolean(CKA_TOKEN, false)))
      EXPECT_RV(CKR_OK, destroy(h));
    for (int i = 0; i < kCertificates; ++i) {
      const TestCertificate cert =
          makeCertificate("Crash " + std::to_string(i), "Crash Issuer", static_cast<unsigned>(i));
      mustCreate(certificateTemplate(cert, labelOf('A', i)).boolean(CKA_TOKEN, true));
    }
    const RsaKey& key = rsaKey(1024);
    const Bytes subject{0x30, 0x00};
    mustCreate(
        rsaPublicTemplate(key, kPairLabel).boolean(CKA_TOKEN, true).bytes(CKA_SUBJECT, subject));
    mustCreate(
        rsaPrivateTemplate(key, kPairLabel).boolean(CKA_TOKEN, true).bytes(CKA_SUBJECT, subject));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    ASSERT_EQ(fileLabels(), allOf('A'));
  }

  // The labels of the items in the token file (kdbtool list); fails the
  // test when the file does not open with the PIN.
  std::set<std::string> fileLabels() {
    SCOPED_TRACE("the token file does not open after the kill");
    std::set<std::string> labels;
    for (const KdbItem& item : kdbItems(tokenFile_, kPin)) {
      if (item.kind != "request") labels.insert(item.label);
    }
    return labels;
  }

  // Runs the child function name with args; waits for its first report,
  // waits delayUs more, kills the child and returns every report it sent.
  std::vector<long> runAndKill(const std::string& name, const std::vector<std::string>& args,
                               long delayUs) {
    ChildProcess child(name, args);
    if (!child.started()) {
      ADD_FAILURE() << "cannot start the child: " << child.error();
      return {};
    }
    std::vector<long> reports;
    long value = 0;
    if (child.receive(&value, sizeof value)) {
      reports.push_back(value);
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    }
    child.kill();
    const ChildProcess::Exit exit = child.wait();
    while (child.receive(&value, sizeof value)) reports.push_back(value);
    if (!exit.killed) {
      ADD_FAILURE() << "the child ended by itself before the kill, status " << exit.status
                    << " (a failing step exits with its number)";
    }
    return reports;
  }

  // The parent's last word: the file opens with C_Login and holds labels;
  // one more save through the module leaves no temporary file behind (the
  // lock file stays: it is the lock's, not a leftover).
  void finalCheck(const std::set<std::string>& labels) {
    initialize();
    slot = slotList().at(0);
    rw = openSession(slot);
    loginUser();
    std::set<std::string> seen;
    CK_OBJECT_HANDLE any = CK_INVALID_HANDLE;
    for (CK_OBJECT_HANDLE h : handlesOf(Attrs().boolean(CKA_TOKEN, true))) {
      const Bytes l = value(h, CKA_LABEL);
      seen.insert(std::string(l.begin(), l.end()));
      if (ulongValue(h, CKA_CLASS) == CKO_CERTIFICATE) any = h;
    }
    EXPECT_EQ(seen, labels) << "what C_Login loads";
    ASSERT_NE(any, CK_INVALID_HANDLE);
    // A real change: a save that would change nothing writes nothing.
    const Bytes l = value(any, CKA_LABEL);
    EXPECT_RV(CKR_OK, set(any, Attrs().text(CKA_LABEL, std::string(l.begin(), l.end()) + "'")));
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    for (const auto& entry : fs::directory_iterator(tokenDir_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "c.tok" || name == "c.tok.lock")
          << name << " left in the token directory";
    }
    initialize();
  }

  std::string tokenDir_;
  std::string tokenFile_;
};

// Delays (microseconds) between the child's first report and the kill; the
// odd values keep the kills from lining up with the child's rhythm.
const long kDelays[] = {0, 150, 700, 1300, 2900, 6100, 12700, 25300, 50900};

// Write-through: every change is a save. After change k the certificate
// (k-1) mod N carries the label of set B in odd rounds and of set A in even
// ones. The child reports k after C_SetAttributeValue returned, so the file
// must hold the state after the last reported change or after the next.
TEST_F(CrashTest, WriteThroughSavesKilledAtAnyMoment) {
  prepare("KDB=crash/c.tok\nWriteThrough=true\n");
  auto stateAfter = [](long k) {
    std::set<std::string> labels{kPairLabel};
    for (int i = 0; i < kCertificates; ++i) {
      // The last change of certificate i at or before k, if any.
      if (k < i + 1) {
        labels.insert(labelOf('A', i));
        continue;
      }
      const long last = i + 1 + ((k - (i + 1)) / kCertificates) * kCertificates;
      const bool odd = ((last - 1) / kCertificates) % 2 == 0;
      labels.insert(labelOf(odd ? 'B' : 'A', i));
    }
    return labels;
  };

  long done = 0;  // the changes the file is known to hold
  for (long delay : kDelays) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " us after the first change");
    const long from = done;
    const auto reports = runAndKill("crash-write-through", {std::to_string(from), kPin}, delay);
    ASSERT_FALSE(reports.empty()) << "the child reported no change";
    const long last = reports.back();
    const auto labels = fileLabels();
    if (labels == stateAfter(last)) {
      done = last;
    } else if (labels == stateAfter(last + 1)) {
      done = last + 1;
    } else {
      ADD_FAILURE() << "after change " << last
                    << " the file holds neither that state nor the next:\n  " << describe(labels)
                    << "\n  expected\n  " << describe(stateAfter(last)) << "\n  or\n  "
                    << describe(stateAfter(last + 1));
      return;
    }
  }
  finalCheck(stateAfter(done));
}

// Without write-through the whole change of set A to set B reaches the file
// in one save at C_Finalize. The child reports 2s+1 when set s is complete
// in memory (before C_Finalize) and 2s+2 once C_Finalize returned; killed
// in between, the file holds the old set or the new one.
TEST_F(CrashTest, SaveAtCloseKilledMidwayKeepsOneWholeSet) {
  prepare("KDB=crash/c.tok\n");
  // Round 0 writes set B, round 1 set A, and so on; "round -1" is prepare's A.
  auto setOf = [](long round) { return round % 2 == 0 ? 'B' : 'A'; };

  long saved = -1;  // the last round known to be in the file; -1: set A from prepare
  for (long delay : kDelays) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " us into the close");
    const long from = saved + 1;
    const auto reports = runAndKill("crash-save-at-close", {std::to_string(from), kPin}, delay);
    ASSERT_FALSE(reports.empty()) << "the child reported nothing";
    const long last = reports.back();
    const long round = (last - 1) / 2;
    const bool closed = last % 2 == 0;
    const auto labels = fileLabels();
    const char previous = setOf(round - 1);
    if (labels == allOf(setOf(round))) {
      saved = round;
    } else if (!closed && labels == allOf(previous)) {
      saved = round - 1;
    } else {
      ADD_FAILURE() << "round " << round << (closed ? " (closed)" : " (closing)")
                    << ": the file holds " << describe(labels);
      return;
    }
  }
  finalCheck(allOf(saved < 0 ? 'A' : setOf(saved)));
}

}  // namespace
}  // namespace qrntest
