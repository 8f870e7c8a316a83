// Slots, sessions and mechanisms through the entry points: slot and token
// information, the list protocols, session opening rules and limits, session
// states, and closing.
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "module_fixture.h"

namespace qrntest {
namespace {

// A bit of a CK_ULONG's upper half (bit 32 of a 64-bit one; Windows' is 32
// bits wide) and its top bit: values that differ from a live handle or a
// known mechanism only there must name nothing.
constexpr CK_ULONG kUpperHalfBit = CK_ULONG{1} << (std::numeric_limits<CK_ULONG>::digits / 2);
// With a 64-bit CK_ULONG, digits is 64 and the shift is 63; with a 32-bit one it is 31. The
// shifted one must itself be a CK_ULONG, because shifting a plain int that far would be undefined.
constexpr CK_ULONG kTopBit = CK_ULONG{1} << (std::numeric_limits<CK_ULONG>::digits - 1);

// Read-only is expressed by leaving out CKF_RW_SESSION; there is no read-only flag. The serial
// flag belongs in both constants because an open without it is refused, as
// OpeningRulesAndHandleConsumption checks.
constexpr CK_FLAGS kRO = CKF_SERIAL_SESSION;
constexpr CK_FLAGS kRW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
const std::string kPin = "slot-pin-5521";

// Adds nothing to ModuleTest; it gives these tests their own suite name. GoogleTest builds a new
// fixture object for each test, so a test writes its configuration and initializes the module
// itself.
class SlotSessionTest : public ModuleTest {};

// ---- slot and token information ------------------------------------------

TEST_F(SlotSessionTest, TokenPresentFlagAddedToConfiguredFlags) {
  // Blank lines separate the slots, so this describes three. The first has no Krypto line and
  // gains the present bit: 0x4 | 0x1 = 0x5. The other two set Krypto=0 and report exactly the
  // flags they were given.
  writeTokenInfo("SlotFlags=0x4\n\nSlotFlags=0x4\nKrypto=0\n\nSlotFlags=0x1\nKrypto=0\n");
  initialize();
  auto views = slotViews();
  // An ASSERT rather than an EXPECT, because the lines below index three elements and must not run
  // on a shorter vector.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].slot.flags, 0x5u) << "present";
  EXPECT_EQ(views[1].slot.flags, 0x4u) << "absent";
  EXPECT_EQ(views[2].slot.flags, 0x1u) << "a configured present bit stays";
  // Slot information succeeds even where the token is absent; it is the token query that fails.
  for (const auto& v : views) EXPECT_RV(CKR_OK, v.slotRv);
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, views[1].tokenRv);

  // Only the first slot's token counts as present.
  auto present = slotList(true);
  // The third slot shows 0x1 in its flags and is still left out here, so the filter does not
  // follow the reported flag bit.
  ASSERT_EQ(present.size(), 1u);
  EXPECT_EQ(present[0], views[0].id);
  // Any non-zero byte means "present only".
  CK_ULONG count = 0;
  // A null list asks for the count alone, and the filter applies to that count as well: 1 of the 3
  // slots.
  EXPECT_RV(CKR_OK, f->C_GetSlotList(2, nullptr, &count));
  EXPECT_EQ(count, 1u);

  // Nothing works on an absent token, not even opening a session.
  CK_SESSION_HANDLE h = 0;
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_OpenSession(views[1].id, kRO, nullptr, nullptr, &h));
  CK_ULONG mechanisms = 0;
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, f->C_GetMechanismList(views[1].id, nullptr, &mechanisms));
}

TEST_F(SlotSessionTest, SessionCountsPerSlot) {
  writeTokenInfo("Label=A\n\nLabel=B\n");
  initialize();
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  // Slot 0 receives one read-only and two read-write sessions, slot 1 a single read-write one.
  // Read-write sessions count in both fields, hence 3 and 2 for the first slot, 1 and 1 for the
  // second.
  openSession(ids[0], kRO);
  CK_SESSION_HANDLE rw1 = openSession(ids[0], kRW);
  openSession(ids[0], kRW);
  openSession(ids[1], kRW);
  CK_TOKEN_INFO a = tokenInfo(ids[0]);
  EXPECT_EQ(a.ulSessionCount, 3u);
  EXPECT_EQ(a.ulRwSessionCount, 2u);
  CK_TOKEN_INFO b = tokenInfo(ids[1]);
  EXPECT_EQ(b.ulSessionCount, 1u);
  EXPECT_EQ(b.ulRwSessionCount, 1u);

  EXPECT_RV(CKR_OK, f->C_CloseSession(rw1));
  // The structure is a snapshot, so it has to be fetched again. Closing a read-write session
  // lowers both counters by one: 3 and 2 become 2 and 1.
  a = tokenInfo(ids[0]);
  EXPECT_EQ(a.ulSessionCount, 2u);
  EXPECT_EQ(a.ulRwSessionCount, 1u);
}

// ---- slot list protocol ---------------------------------------------------

TEST_F(SlotSessionTest, SlotListProtocol) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_ULONG count = 0;
  CK_SLOT_ID one[1] = {0};
  // A non-null list with a count of 0 is a real request with no room, not a size query. It fails,
  // yet still stores the needed count and leaves the buffer alone.
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_GetSlotList(CK_FALSE, one, &count));
  EXPECT_EQ(count, 1u) << "the room needed";
  EXPECT_EQ(one[0], 0u);

  count = 1;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_FALSE, one, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(one[0], slot);

  CK_SLOT_ID five[5] = {0, 0, 0, 0, 0};
  // The count is in-out: it goes in as the capacity of 5 and comes back as the 1 identifier
  // written, so it must be set again before each call.
  count = 5;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_FALSE, five, &count));
  EXPECT_EQ(five[0], slot);
  EXPECT_EQ(five[1], 0u) << "only one identifier written";
  EXPECT_EQ(count, 1u) << "the number of identifiers written";
}

// ---- mechanisms -----------------------------------------------------------

TEST_F(SlotSessionTest, MechanismListProtocol) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_ULONG count = 0;
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, nullptr, &count));
  ASSERT_EQ(count, 41u);

  // The filler value shows which elements the module wrote. With 50 elements and 41 mechanisms,
  // the element at index 41 must still hold it after a successful call.
  std::vector<CK_MECHANISM_TYPE> list(50, 0xEEEE);
  // One less than needed, so this checks the exact boundary; a partly filled list would show up in
  // list[0].
  CK_ULONG small = 40;
  EXPECT_RV(CKR_BUFFER_TOO_SMALL, f->C_GetMechanismList(slot, list.data(), &small));
  EXPECT_EQ(small, 41u) << "the room needed";
  EXPECT_EQ(list[0], 0xEEEEu) << "nothing written when too small";

  CK_ULONG room = 50;
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, list.data(), &room));
  EXPECT_EQ(room, 41u) << "the number of mechanisms written";
  const std::vector<CK_MECHANISM_TYPE> expected = {
      CKM_RSA_PKCS_KEY_PAIR_GEN,
      CKM_EC_KEY_PAIR_GEN,
      CKM_RSA_PKCS,
      CKM_MD2_RSA_PKCS,
      CKM_MD5_RSA_PKCS,
      CKM_SHA1_RSA_PKCS,
      CKM_DSA_SHA1,
      CKM_DSA_KEY_PAIR_GEN,
      CKM_RC2_KEY_GEN,
      CKM_RC4_KEY_GEN,
      CKM_DES_KEY_GEN,
      CKM_DES2_KEY_GEN,
      CKM_DES3_KEY_GEN,
      CKM_ECDSA_SHA1,
      CKM_ECDSA_SHA224,
      CKM_ECDSA_SHA256,
      CKM_ECDSA_SHA384,
      CKM_ECDSA_SHA512,
      CKM_MD2,
      CKM_MD2_HMAC,
      CKM_MD5,
      CKM_MD5_HMAC,
      CKM_SHA_1,
      CKM_SHA_1_HMAC,
      CKM_SHA256,
      CKM_SHA256_HMAC,
      CKM_SHA384,
      CKM_SHA384_HMAC,
      CKM_SHA512,
      CKM_SHA512_HMAC,
      CKM_SHA224,
      CKM_SHA224_HMAC,
      CKM_RC4,
      CKM_DES3_CBC_PAD,
      CKM_DES3_CBC,
      CKM_DES_CBC_PAD,
      CKM_DES_CBC,
      CKM_RC2_CBC_PAD,
      CKM_RC2_CBC,
      CKM_AES_CBC_PAD,
      CKM_AES_CBC,
  };
  // Vector equality compares position by position, so the order in which mechanisms are announced
  // is fixed too. Adding a mechanism means changing the 41s here and in MechanismInfo along with
  // the expected list.
  EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list.begin(), list.begin() + 41), expected);
  EXPECT_EQ(list[41], 0xEEEEu);
  // This mechanism is missing from the list although C_GetMechanismInfo has a record for it, as
  // the MechanismInfo table expects.
  EXPECT_EQ(std::count(list.begin(), list.begin() + 41, CKM_RSA_X_509), 0);
}

// One query and its expected answer. In rows that expect a refusal the flags are a placeholder and
// are not compared.
struct MechanismCase {
  CK_MECHANISM_TYPE type;
  CK_RV rv;
  CK_FLAGS flags;
};

TEST_F(SlotSessionTest, MechanismInfo) {
  CK_SLOT_ID slot = initializeSingleSlot();
  // 0x2B00 is encrypt 0x100, decrypt 0x200, sign 0x800 and verify 0x2000 added together. The HMAC
  // row expects the digest flag, not sign and verify. The last row sets one high bit on a known
  // type, which fails if the type is narrowed before the lookup.
  const std::vector<MechanismCase> cases = {
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, CKF_GENERATE_KEY_PAIR},
      {CKM_DSA_KEY_PAIR_GEN, CKR_OK, CKF_GENERATE_KEY_PAIR},
      {CKM_EC_KEY_PAIR_GEN, CKR_OK, CKF_GENERATE_KEY_PAIR},
      {CKM_RSA_PKCS, CKR_OK, 0x2B00},
      {CKM_RSA_X_509, CKR_OK, 0x2B00},
      {CKM_SHA1_RSA_PKCS, CKR_OK, CKF_SIGN | CKF_VERIFY},
      {CKM_MD2_RSA_PKCS, CKR_OK, CKF_SIGN | CKF_VERIFY},
      {CKM_DSA_SHA1, CKR_OK, CKF_SIGN | CKF_VERIFY},
      {CKM_ECDSA_SHA512, CKR_OK, CKF_SIGN | CKF_VERIFY},
      {CKM_DES3_KEY_GEN, CKR_OK, CKF_GENERATE},
      {CKM_RC2_KEY_GEN, CKR_OK, CKF_GENERATE},
      {CKM_AES_CBC, CKR_OK, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_RC4, CKR_OK, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_DES_CBC_PAD, CKR_OK, CKF_ENCRYPT | CKF_DECRYPT},
      {CKM_SHA256_HMAC, CKR_OK, CKF_DIGEST},
      {CKM_SHA224, CKR_OK, CKF_DIGEST},
      {CKM_MD2, CKR_OK, CKF_DIGEST},
      {CKM_AES_ECB, CKR_MECHANISM_INVALID, 0},
      {CKM_RSA_9796, CKR_MECHANISM_INVALID, 0},
      {CKM_ECDSA, CKR_MECHANISM_INVALID, 0},
      {CKM_DES_ECB, CKR_MECHANISM_INVALID, 0},
      {CKM_SHA_1_HMAC_GENERAL, CKR_MECHANISM_INVALID, 0},
      {CKM_AES_KEY_GEN, CKR_MECHANISM_INVALID, 0},
      {CKM_VENDOR_DEFINED, CKR_MECHANISM_INVALID, 0},
      {kUpperHalfBit | CKM_SHA_1, CKR_MECHANISM_INVALID, 0},
  };
  for (const auto& c : cases) {
    CK_MECHANISM_INFO info{};
    CK_RV rv = f->C_GetMechanismInfo(slot, c.type, &info);
    EXPECT_RV(c.rv, rv) << "mechanism 0x" << std::hex << c.type;
    // After a refusal there is no record to compare, and a mismatch between the two codes has
    // already been reported above.
    if (rv != CKR_OK || c.rv != CKR_OK) continue;
    EXPECT_EQ(info.flags, c.flags) << "mechanism 0x" << std::hex << c.type;
    // Key sizes are expected as "unavailable" for each supported row, including the ciphers and
    // key generators.
    EXPECT_EQ(info.ulMinKeySize, CK_UNAVAILABLE_INFORMATION)
        << "mechanism 0x" << std::hex << c.type;
    EXPECT_EQ(info.ulMaxKeySize, CK_UNAVAILABLE_INFORMATION)
        << "mechanism 0x" << std::hex << c.type;
  }
  // Every announced mechanism has a record.
  std::vector<CK_MECHANISM_TYPE> list(41);
  // Exactly enough room for the 41 mechanisms: if the module announced more, the call would fail
  // and the ASSERT would stop the test before the loop.
  CK_ULONG count = 41;
  ASSERT_RV(CKR_OK, f->C_GetMechanismList(slot, list.data(), &count));
  for (CK_MECHANISM_TYPE m : list) {
    CK_MECHANISM_INFO info{};
    EXPECT_RV(CKR_OK, f->C_GetMechanismInfo(slot, m, &info)) << "mechanism 0x" << std::hex << m;
  }
}

// ---- opening sessions -----------------------------------------------------

TEST_F(SlotSessionTest, OpeningRulesAndHandleConsumption) {
  CK_SLOT_ID slot = initializeSingleSlot();
  // The baseline for the handle arithmetic below; anything that opens a session between here and
  // the next successful open changes the expected difference.
  CK_SESSION_HANDLE first = openSession(slot, kRO);
  ASSERT_NE(first, CK_INVALID_HANDLE);

  CK_SESSION_HANDLE h = 0xBAD;
  EXPECT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED, f->C_OpenSession(slot, 0, nullptr, nullptr, &h));
  EXPECT_RV(CKR_SESSION_PARALLEL_NOT_SUPPORTED,
            f->C_OpenSession(slot, CKF_RW_SESSION, nullptr, nullptr, &h));
  EXPECT_RV(
      CKR_INSERTION_CALLBACK_NOT_SUPPORTED,
      f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_INSERTION_CALLBACK, nullptr, nullptr, &h));
  // An unknown slot is refused before a session is built: no handle used.
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_OpenSession(slot + 1000, kRO, nullptr, nullptr, &h));

  // The three opens refused for their flags take first + 1 to first + 3, and the unknown slot
  // takes none, so the next session gets first + 4.
  CK_SESSION_HANDLE next = openSession(slot, kRO);
  EXPECT_EQ(next, first + 4) << "each refused session used up a handle";

  // Refused sessions are not counted.
  CK_TOKEN_INFO info = tokenInfo(slot);
  EXPECT_EQ(info.ulSessionCount, 2u);
  EXPECT_EQ(info.ulRwSessionCount, 0u);
}

// Extra bits in the flags must come back unchanged and must not affect the state, which depends
// here on CKF_RW_SESSION alone.
TEST_F(SlotSessionTest, SessionInfoReportsFlagsAsGiven) {
  CK_SLOT_ID slot = initializeSingleSlot();
  const std::vector<std::pair<CK_FLAGS, CK_STATE>> cases = {
      {kRO, CKS_RO_PUBLIC_SESSION},
      {kRW, CKS_RW_PUBLIC_SESSION},
      {kRO | CKF_EXCLUSIVE_SESSION | 0x100, CKS_RO_PUBLIC_SESSION},
      {kRW | 0x80000000UL, CKS_RW_PUBLIC_SESSION},
  };
  for (const auto& [flags, state] : cases) {
    CK_SESSION_HANDLE h = openSession(slot, flags);
    CK_SESSION_INFO info;
    // A non-zero fill makes the later check meaningful: ulDeviceError can read 0 only if the
    // module wrote it.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_RV(CKR_OK, f->C_GetSessionInfo(h, &info));
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.flags, flags);
    EXPECT_EQ(info.state, state) << "flags 0x" << std::hex << flags;
    EXPECT_EQ(info.ulDeviceError, 0u);
  }
}

// Handles and identifiers are full CK_ULONG values: a handle that differs
// from a live one only above bit 31 names nothing.
TEST_F(SlotSessionTest, HandlesAreNotTruncated) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE h = openSession(slot);
  CK_SESSION_INFO info;
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(h | kUpperHalfBit, &info));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(h + kUpperHalfBit));
  CK_SLOT_INFO slotInfo;
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(slot | kUpperHalfBit, &slotInfo));
  CK_SESSION_HANDLE other = 0;
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_OpenSession(slot | kTopBit, kRO, nullptr, nullptr, &other));
  // The original handle still works, so the refused close above did not reach the live session
  // through a shortened value.
  EXPECT_RV(CKR_OK, f->C_GetSessionInfo(h, &info));
}

// The opens run in order on one slot and their sessions stay open, so each expected code depends
// on the rows before it.
struct LimitCase {
  const char* name;
  std::string config;
  std::vector<std::pair<CK_FLAGS, CK_RV>> opens;
};

TEST_F(SlotSessionTest, SessionLimits) {
  // In the first case the second read-write open exceeds the limit of 1, while read-only opens
  // continue freely, ending at 4 sessions with 1 read-write. In the second, one session of each
  // kind fills the total of 2, so both kinds are then refused. A limit of 0 means unlimited.
  const std::vector<LimitCase> cases = {
      {"rw limit 1, no total limit",
       "MaxRwSessionCount=1\nMaxSessionCount=0\n",
       {{kRW, CKR_OK},
        {kRW, CKR_SESSION_COUNT},
        {kRO, CKR_OK},
        {kRO, CKR_OK},
        {kRO, CKR_OK},
        {kRW, CKR_SESSION_COUNT}}},
      {"total limit 2",
       "MaxSessionCount=2\n",
       {{kRO, CKR_OK}, {kRW, CKR_OK}, {kRO, CKR_SESSION_COUNT}, {kRW, CKR_SESSION_COUNT}}},
      {"no limits",
       "MaxSessionCount=0\nMaxRwSessionCount=0\n",
       {{kRW, CKR_OK}, {kRW, CKR_OK}, {kRW, CKR_OK}, {kRO, CKR_OK}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before initialization, and the loop finalizes at its end, so each case starts with
    // its own limits and no sessions.
    writeTokenInfo(c.config);
    CK_SLOT_ID slot = initializeSingleSlot();
    CK_ULONG open = 0, rw = 0;
    for (const auto& [flags, rv] : c.opens) {
      CK_SESSION_HANDLE h = 0;
      EXPECT_RV(rv, f->C_OpenSession(slot, flags, nullptr, nullptr, &h));
      // Tallies the opens expected to succeed, so the comparison below also shows that refused
      // opens leave the counters alone.
      if (rv == CKR_OK) {
        ++open;
        if (flags & CKF_RW_SESSION) ++rw;
      }
    }
    CK_TOKEN_INFO info = tokenInfo(slot);
    EXPECT_EQ(info.ulSessionCount, open);
    EXPECT_EQ(info.ulRwSessionCount, rw);
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

// ---- session states -------------------------------------------------------

struct StateCase {
  // Expected states of a read-only and a read-write session under one login. PKCS #11 defines no
  // read-only security officer state, so that row expects the read-write one for both.
  const char* name;
  CK_USER_TYPE login;  // ~0: nobody logged in
  CK_STATE ro;
  CK_STATE rw;
};

TEST_F(SlotSessionTest, StateFromLoginAndSessionKind) {
  createToken("qrncmspkcs11.tok", "States", kPin);
  const std::vector<StateCase> cases = {
      {"public", ~0UL, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
      {"user", CKU_USER, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
      {"security officer", CKU_SO, CKS_RW_SO_FUNCTIONS, CKS_RW_SO_FUNCTIONS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_SLOT_ID slot = initializeSingleSlot();
    CK_SESSION_HANDLE rw = openSession(slot, kRW);
    if (c.login != ~0UL) {
      // The login is made through the read-write session alone; the read-only session opened
      // afterwards must show it too, because the login is shared across the slot's sessions.
      EXPECT_RV(CKR_OK, login(rw, c.login, kPin));
    }
    // A read-only session opened after the login (nothing refuses it, also
    // with the security officer logged in).
    CK_SESSION_HANDLE ro = openSession(slot, kRO);
    EXPECT_EQ(sessionState(ro), c.ro);
    EXPECT_EQ(sessionState(rw), c.rw);
    if (c.login != ~0UL) {
      // Logging out through the other session returns both to public.
      EXPECT_RV(CKR_OK, f->C_Logout(ro));
      EXPECT_EQ(sessionState(ro), CKS_RO_PUBLIC_SESSION);
      EXPECT_EQ(sessionState(rw), CKS_RW_PUBLIC_SESSION);
    }
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
}

// ---- closing --------------------------------------------------------------

TEST_F(SlotSessionTest, CloseSessionAndCloseAll) {
  writeTokenInfo("Label=A\n\nLabel=B\n");
  initialize();
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  // The second slot's session is opened between those of the first, so closing by slot cannot pass
  // by merely closing a run of neighbouring handles.
  CK_SESSION_HANDLE a1 = openSession(ids[0], kRO);
  CK_SESSION_HANDLE a2 = openSession(ids[0], kRW);
  CK_SESSION_HANDLE b1 = openSession(ids[1], kRW);
  CK_SESSION_HANDLE a3 = openSession(ids[0], kRO);
  std::set<CK_SESSION_HANDLE> distinct = {a1, a2, b1, a3};
  EXPECT_EQ(distinct.size(), 4u);

  EXPECT_RV(CKR_OK, f->C_CloseSession(a1));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(a1));
  CK_SESSION_INFO info;
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(a1, &info));

  // a1 is already closed, so this has a2 and a3 left to close.
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(ids[0]));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(a2, &info));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(a3, &info));
  EXPECT_RV(CKR_OK, f->C_GetSessionInfo(b1, &info)) << "other slot untouched";
  EXPECT_EQ(tokenInfo(ids[0]).ulSessionCount, 0u);
  EXPECT_EQ(tokenInfo(ids[1]).ulSessionCount, 1u);

  // Closing all sessions succeeds even when there is nothing to close, both for an identifier
  // outside the list and for a slot already emptied.
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(99));
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(ids[0]));
  EXPECT_RV(CKR_OK, f->C_GetSessionInfo(b1, &info));

  // A new session never reuses a closed session's handle.
  CK_SESSION_HANDLE again = openSession(ids[0], kRO);
  // a3 was the last handle given out before this one, so a greater value rules out reuse of any
  // earlier handle.
  EXPECT_GT(again, a3);
}

TEST_F(SlotSessionTest, FinalizeClosesEverySession) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE h1 = openSession(slot, kRO);
  CK_SESSION_HANDLE h2 = openSession(slot, kRW);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  CK_SESSION_INFO info;
  // After finalizing, an old handle is answered as an invalid session, not with
  // CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(h1, &info));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(h2));

  // Handles keep counting after a new C_Initialize; the slot is new too.
  CK_SLOT_ID slot2 = initializeSingleSlot();
  EXPECT_EQ(slot2, slot + 1);
  CK_SESSION_HANDLE h3 = openSession(slot2, kRO);
  // Both counters outlive C_Finalize: the slot identifier moves on by one, and the handle
  // continues from h2 instead of restarting. Identifiers kept from before therefore do not match
  // the new ones.
  EXPECT_EQ(h3, h2 + 1);
  EXPECT_EQ(tokenInfo(slot2).ulSessionCount, 1u);
}

TEST_F(SlotSessionTest, ClosingTheLastSessionKeepsTheLogin) {
  createToken("qrncmspkcs11.tok", "Keep", kPin);
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE h = openSession(slot, kRO);
  ASSERT_RV(CKR_OK, login(h, CKU_USER, kPin));
  EXPECT_RV(CKR_OK, f->C_CloseSession(h));
  // No login precedes this check: the user state comes from the login made through the closed
  // session, so it is held apart from the sessions. The same is then checked after
  // C_CloseAllSessions.
  CK_SESSION_HANDLE again = openSession(slot, kRO);
  EXPECT_EQ(sessionState(again), CKS_RO_USER_FUNCTIONS);
  EXPECT_RV(CKR_OK, f->C_CloseAllSessions(slot));
  again = openSession(slot, kRW);
  EXPECT_EQ(sessionState(again), CKS_RW_USER_FUNCTIONS);
  // C_Finalize does log out: the token is rebuilt.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // The identifier has to be taken again, since a new initialization gives the slot a new one.
  slot = initializeSingleSlot();
  EXPECT_EQ(sessionState(openSession(slot, kRW)), CKS_RW_PUBLIC_SESSION);
}

}  // namespace
}  // namespace qrntest
