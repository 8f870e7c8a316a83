// Several application threads calling the module at once, as callers that
// pass CKF_OS_LOCKING_OK may. The module serialises its entry points; the
// bookkeeping (session register, counts, handles) must come out consistent.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "module_fixture.h"

namespace qrntest {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 150;
const std::string kPin = "threads pin 31";

struct Opened {
  CK_SESSION_HANDLE handle;
  bool rw;
  bool kept;
};

class ThreadsTest : public ModuleTest {};

TEST_F(ThreadsTest, ConcurrentSessionsStayConsistent) {
  createToken("qrncmspkcs11.tok", "Threads", kPin);
  CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};

  // Everyone initialises at once: one slot, every call succeeds.
  {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (f->C_Initialize(&args) != CKR_OK) ++failures;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 1u);
  const CK_SLOT_ID slot = ids[0];

  std::mutex resultsMutex;
  std::vector<Opened> opened;
  std::vector<std::string> problems;
  auto worker = [&](int t) {
    std::vector<Opened> mine;
    std::vector<std::string> bad;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) bad.push_back("thread " + std::to_string(t) + ": " + what);
    };
    for (int i = 0; i < kRounds; ++i) {
      const bool rw = (i + t) % 2 == 0;
      const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
      CK_SESSION_HANDLE h = 0;
      CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &h);
      check(rv == CKR_OK, "open " + rvName(rv));
      if (rv != CKR_OK) continue;

      CK_SESSION_INFO info{};
      rv = f->C_GetSessionInfo(h, &info);
      check(rv == CKR_OK, "session info " + rvName(rv));
      check(info.slotID == slot && info.flags == flags, "session info fields");
      const bool stateOk =
          rw ? (info.state == CKS_RW_PUBLIC_SESSION || info.state == CKS_RW_USER_FUNCTIONS)
             : (info.state == CKS_RO_PUBLIC_SESSION || info.state == CKS_RO_USER_FUNCTIONS);
      check(stateOk, "state " + std::to_string(info.state));

      CK_TOKEN_INFO token{};
      rv = f->C_GetTokenInfo(slot, &token);
      check(rv == CKR_OK, "token info " + rvName(rv));
      check(token.ulSessionCount >= 1 && token.ulRwSessionCount <= token.ulSessionCount,
            "session counts");

      if (i % 10 == t % 10) {
        std::string pin = kPin;
        rv = f->C_Login(h, CKU_USER, utf8(pin), pin.size());
        check(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN, "login " + rvName(rv));
        CK_BYTE random[16];
        rv = f->C_GenerateRandom(h, random, sizeof random);
        check(rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN, "random " + rvName(rv));
        rv = f->C_Logout(h);
        check(rv == CKR_OK || rv == CKR_USER_NOT_LOGGED_IN, "logout " + rvName(rv));
      }
      if (i % 7 == 3) {
        CK_ULONG count = 0;
        rv = f->C_GetMechanismList(slot, nullptr, &count);
        check(rv == CKR_OK && count == 41, "mechanism list " + rvName(rv));
        CK_SLOT_INFO slotInfo{};
        rv = f->C_GetSlotInfo(slot, &slotInfo);
        check(rv == CKR_OK, "slot info " + rvName(rv));
      }

      const bool keep = i % 25 == 0;
      if (!keep) {
        rv = f->C_CloseSession(h);
        check(rv == CKR_OK, "close " + rvName(rv));
      }
      mine.push_back({h, rw, keep});
    }
    std::lock_guard<std::mutex> lock(resultsMutex);
    opened.insert(opened.end(), mine.begin(), mine.end());
    problems.insert(problems.end(), bad.begin(), bad.end());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  for (size_t i = 0; i < problems.size() && i < 20; ++i) ADD_FAILURE() << problems[i];
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems";

  std::set<CK_SESSION_HANDLE> distinct;
  CK_ULONG kept = 0, keptRw = 0;
  for (const auto& o : opened) {
    distinct.insert(o.handle);
    if (o.kept) {
      ++kept;
      if (o.rw) ++keptRw;
    }
  }
  EXPECT_EQ(distinct.size(), opened.size()) << "a handle was issued twice";
  EXPECT_EQ(opened.size(), static_cast<size_t>(kThreads * kRounds));

  CK_TOKEN_INFO token = tokenInfo(slot);
  EXPECT_EQ(token.ulSessionCount, kept);
  EXPECT_EQ(token.ulRwSessionCount, keptRw);
  for (const auto& o : opened) {
    CK_SESSION_INFO info{};
    EXPECT_RV(o.kept ? CKR_OK : CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(o.handle, &info))
        << "handle " << o.handle;
  }

  // Closing and finalising concurrently with lookups leaves nothing behind.
  std::vector<std::thread> closers;
  std::atomic<int> closeFailures{0};
  for (int t = 0; t < kThreads; ++t) {
    closers.emplace_back([&, t] {
      if (t == 0) {
        if (f->C_CloseAllSessions(slot) != CKR_OK) ++closeFailures;
      } else {
        for (const auto& o : opened) {
          CK_SESSION_INFO info{};
          CK_RV rv = f->C_GetSessionInfo(o.handle, &info);
          if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) ++closeFailures;
        }
      }
    });
  }
  for (auto& th : closers) th.join();
  EXPECT_EQ(closeFailures.load(), 0);
  EXPECT_EQ(tokenInfo(slot).ulSessionCount, 0u);
}

}  // namespace
}  // namespace qrntest
