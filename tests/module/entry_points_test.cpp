// The exported interface as an application sees it: the function list, the
// library information, the functions that only answer "not supported", the
// argument checks every entry point makes before it looks anything up, and
// what the module answers before C_Initialize.

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "module_fixture.h"

namespace qrntest {
namespace {

// The Cryptoki 2.0 function list order.
constexpr std::array<const char*, 67> kFunctionNames = {
    "C_Initialize",
    "C_Finalize",
    "C_GetInfo",
    "C_GetFunctionList",
    "C_GetSlotList",
    "C_GetSlotInfo",
    "C_GetTokenInfo",
    "C_GetMechanismList",
    "C_GetMechanismInfo",
    "C_InitToken",
    "C_InitPIN",
    "C_SetPIN",
    "C_OpenSession",
    "C_CloseSession",
    "C_CloseAllSessions",
    "C_GetSessionInfo",
    "C_GetOperationState",
    "C_SetOperationState",
    "C_Login",
    "C_Logout",
    "C_CreateObject",
    "C_CopyObject",
    "C_DestroyObject",
    "C_GetObjectSize",
    "C_GetAttributeValue",
    "C_SetAttributeValue",
    "C_FindObjectsInit",
    "C_FindObjects",
    "C_FindObjectsFinal",
    "C_EncryptInit",
    "C_Encrypt",
    "C_EncryptUpdate",
    "C_EncryptFinal",
    "C_DecryptInit",
    "C_Decrypt",
    "C_DecryptUpdate",
    "C_DecryptFinal",
    "C_DigestInit",
    "C_Digest",
    "C_DigestUpdate",
    "C_DigestKey",
    "C_DigestFinal",
    "C_SignInit",
    "C_Sign",
    "C_SignUpdate",
    "C_SignFinal",
    "C_SignRecoverInit",
    "C_SignRecover",
    "C_VerifyInit",
    "C_Verify",
    "C_VerifyUpdate",
    "C_VerifyFinal",
    "C_VerifyRecoverInit",
    "C_VerifyRecover",
    "C_DigestEncryptUpdate",
    "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate",
    "C_GenerateKey",
    "C_GenerateKeyPair",
    "C_WrapKey",
    "C_UnwrapKey",
    "C_DeriveKey",
    "C_SeedRandom",
    "C_GenerateRandom",
    "C_GetFunctionStatus",
    "C_CancelFunction",
};

// The i-th function pointer of a function list, read as the raw array of
// pointers that follows the version.
void* listEntry(const CK_FUNCTION_LIST* list, size_t i) {
  // The copy through memcpy needs neither a cast between function and object pointers nor an
  // aligned source, so it also works where the struct is packed and the pointers follow the two
  // version bytes directly. The offset starts at C_Initialize, so i = 0 is that entry and i = 3 is
  // C_GetFunctionList. There is no bounds check on i: the test for the place after the list
  // deliberately passes 67.
  void* p = nullptr;
  std::memcpy(&p,
              reinterpret_cast<const char*>(list) + offsetof(CK_FUNCTION_LIST, C_Initialize) +
                  i * sizeof(void*),
              sizeof p);
  return p;
}

// Adds nothing to ModuleTest; it only gives these tests a suite name of their own. The tests rely
// on the module being loaded but not initialised when each one starts, and call initialize() or
// initializeSingleSlot() themselves when they need the later state.
class EntryPointsTest : public ModuleTest {};

// Compares two independent routes to the same functions: the pointers in the list and the
// addresses found by looking up the exported names. The list is also fetched again through the
// exported C_GetFunctionList, which has to work without C_Initialize.
TEST_F(EntryPointsTest, FunctionListHoldsTheExportsInStandardOrder) {
  // Starts as null so that the comparison with f below shows that the call really stored a
  // pointer.
  CK_FUNCTION_LIST* again = nullptr;
  const SharedLibrary* module = moduleLibrary();
  ASSERT_NE(module, nullptr);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(module->symbol("C_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  ASSERT_RV(CKR_OK, get(&again));
  EXPECT_EQ(again, f) << "every call hands out the one list";
  // A null result place is answered with CKR_FUNCTION_FAILED, the same code the check table
  // expects for other null output places such as a null count or info pointer.
  EXPECT_RV(CKR_FUNCTION_FAILED, get(nullptr));

  EXPECT_EQ(f->version.major, 2);
  EXPECT_EQ(f->version.minor, 0);
  // The position in kFunctionNames is the expected position in the list, so the array must stay in
  // list order. For i = 3 the export C_GetFunctionList must have the address stored in entry 3.
  // Both checks are EXPECT, so one run reports every wrong entry instead of stopping at the first.
  for (size_t i = 0; i < kFunctionNames.size(); ++i) {
    void* exported = module->symbol(kFunctionNames[i]);
    EXPECT_NE(exported, nullptr) << kFunctionNames[i] << " is not exported";
    EXPECT_EQ(listEntry(f, i), exported) << "list entry " << i << " is not " << kFunctionNames[i];
  }
}

// 2.x applications read C_WaitForSlotEvent from the place after
// C_CancelFunction; it must be a callable that refuses.
TEST_F(EntryPointsTest, PlaceAfterTheListAnswersNotSupported) {
  using WaitForSlotEvent = CK_RV (*)(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR);
  // The names occupy entries 0 to 66, so size(), which is 67, addresses the pointer directly
  // behind C_CancelFunction. Adding a name to kFunctionNames would silently move this test to a
  // different place.
  auto wait = reinterpret_cast<WaitForSlotEvent>(listEntry(f, kFunctionNames.size()));
  ASSERT_NE(wait, nullptr);
  // An arbitrary non-zero marker: if the refusing function wrote to the slot place, the comparison
  // after the two calls would show it.
  CK_SLOT_ID slot = 12345;
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, wait(0, &slot, nullptr));
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, wait(1 /* don't block */, &slot, nullptr));
  EXPECT_EQ(slot, 12345u);
  initialize();
  // The refusal has to stay the same once the module is initialised, and it must not depend on the
  // slot pointer, which is null here.
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, wait(1, nullptr, nullptr));
}

// C_GetInfo has to work in the loaded state, and C_Initialize must not change the library
// description it reports.
TEST_F(EntryPointsTest, GetInfoBeforeInitialize) {
  CK_INFO info;
  // The fill makes unwritten fields visible. With a zeroed struct, the check that flags is 0 would
  // pass even if C_GetInfo never touched it; with 0xA5 in every byte it can pass only after a
  // write.
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_RV(CKR_OK, f->C_GetInfo(&info));
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 0);
  // Cryptoki text fields have a fixed width and are padded rather than null-terminated, so the
  // expected text is brought to the full 32 characters: 9 of text and 23 of padding here, 20 and
  // 12 for the library description below.
  EXPECT_EQ(field(info.manufacturerID), padded("TRV Mavro", 32));
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(field(info.libraryDescription), padded("VIRARA PKCS11 Driver", 32));
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 0);
  EXPECT_RV(CKR_FUNCTION_FAILED, f->C_GetInfo(nullptr));

  initialize();
  CK_INFO after{};
  ASSERT_RV(CKR_OK, f->C_GetInfo(&after));
  EXPECT_EQ(field(after.libraryDescription), field(info.libraryDescription));
}

// The 22 functions the module does not provide, called with null or zero
// arguments everywhere.
const std::vector<std::pair<const char*, std::function<CK_RV(CK_FUNCTION_LIST*)>>>&
unsupportedCalls() {
  // Built once, on the first call, and then shared by reference. The function list is a parameter
  // of each lambda and not a capture, so the table holds no pointer into the module. C_CopyObject
  // is left out although it also refuses: it checks its template and session first, so a call with
  // null and zero arguments gets a different answer. Its rows are in checkCases().
  static const std::vector<std::pair<const char*, std::function<CK_RV(CK_FUNCTION_LIST*)>>> calls =
      {
          {"C_GetOperationState",
           [](CK_FUNCTION_LIST* l) { return l->C_GetOperationState(0, nullptr, nullptr); }},
          {"C_SetOperationState",
           [](CK_FUNCTION_LIST* l) { return l->C_SetOperationState(0, nullptr, 0, 0, 0); }},
          {"C_GetObjectSize",
           [](CK_FUNCTION_LIST* l) { return l->C_GetObjectSize(0, 0, nullptr); }},
          {"C_DigestKey", [](CK_FUNCTION_LIST* l) { return l->C_DigestKey(0, 0); }},
          {"C_SignRecoverInit",
           [](CK_FUNCTION_LIST* l) { return l->C_SignRecoverInit(0, nullptr, 0); }},
          {"C_SignRecover",
           [](CK_FUNCTION_LIST* l) { return l->C_SignRecover(0, nullptr, 0, nullptr, nullptr); }},
          {"C_VerifyInit", [](CK_FUNCTION_LIST* l) { return l->C_VerifyInit(0, nullptr, 0); }},
          {"C_Verify", [](CK_FUNCTION_LIST* l) { return l->C_Verify(0, nullptr, 0, nullptr, 0); }},
          {"C_VerifyUpdate", [](CK_FUNCTION_LIST* l) { return l->C_VerifyUpdate(0, nullptr, 0); }},
          {"C_VerifyFinal", [](CK_FUNCTION_LIST* l) { return l->C_VerifyFinal(0, nullptr, 0); }},
          {"C_VerifyRecoverInit",
           [](CK_FUNCTION_LIST* l) { return l->C_VerifyRecoverInit(0, nullptr, 0); }},
          {"C_VerifyRecover",
           [](CK_FUNCTION_LIST* l) { return l->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr); }},
          {"C_DigestEncryptUpdate",
           [](CK_FUNCTION_LIST* l) {
             return l->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr);
           }},
          {"C_DecryptDigestUpdate",
           [](CK_FUNCTION_LIST* l) {
             return l->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr);
           }},
          {"C_SignEncryptUpdate",
           [](CK_FUNCTION_LIST* l) {
             return l->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr);
           }},
          {"C_DecryptVerifyUpdate",
           [](CK_FUNCTION_LIST* l) {
             return l->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr);
           }},
          {"C_GenerateKey",
           [](CK_FUNCTION_LIST* l) { return l->C_GenerateKey(0, nullptr, nullptr, 0, nullptr); }},
          {"C_WrapKey",
           [](CK_FUNCTION_LIST* l) { return l->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr); }},
          {"C_UnwrapKey",
           [](CK_FUNCTION_LIST* l) {
             return l->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr);
           }},
          {"C_DeriveKey",
           [](CK_FUNCTION_LIST* l) { return l->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr); }},
          {"C_GetFunctionStatus", [](CK_FUNCTION_LIST* l) { return l->C_GetFunctionStatus(0); }},
          {"C_CancelFunction", [](CK_FUNCTION_LIST* l) { return l->C_CancelFunction(0); }},
      };
  return calls;
}

// Runs the same table in both module states, because these functions have to refuse before they
// look at the state, the handle or any pointer. The first pass must come before
// initializeSingleSlot(), as nothing here returns the module to the loaded state.
TEST_F(EntryPointsTest, UnsupportedFunctionsAnswerNotSupportedAlways) {
  // Guards the table itself: a row dropped by accident would otherwise just mean one function less
  // tested, without any failure.
  ASSERT_EQ(unsupportedCalls().size(), 22u);
  for (const auto& [name, call] : unsupportedCalls()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, call(f)) << name << " before C_Initialize";
  }
  // From here on there is a real slot and an open session, so a function that refused only because
  // nothing was initialised would now give another answer.
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE session = openSession(slot);
  for (const auto& [name, call] : unsupportedCalls()) {
    EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, call(f)) << name << " after C_Initialize";
  }
  // Also with a live session handle in the first argument.
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_VerifyInit(session, nullptr, 0));
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_CancelFunction(session));
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_GetFunctionStatus(session));
}

// ---- argument checks before any lookup ------------------------------------

// A slot identifier and a session handle no counter of this process reaches.
constexpr CK_SLOT_ID kUnknownSlot = 0x7FFFFF01;
constexpr CK_SESSION_HANDLE kUnknownSession = 0x7FFFFF02;

// One row of the argument check table: a label that is printed when the row fails, the call to
// make on a given function list, and the exact return code it must give.
struct CheckCase {
  const char* what;
  std::function<CK_RV(CK_FUNCTION_LIST*)> call;
  CK_RV expected;
};

// The arguments of the table rows live at namespace scope because the lambdas capture nothing and
// the static table outlives any local variable. Both tests that run the table share them, so no
// row may rely on what an earlier row left in them. The 16 bytes match the length 16 that the rows
// pass.
CK_BYTE gData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
CK_BYTE gOut[64];
// Static storage makes this 0 at the start, so the complete Encrypt, Digest and Sign rows offer an
// output buffer of no size. They still expect CKR_SESSION_HANDLE_INVALID, which means the session
// is looked up before the room in the buffer is judged.
CK_ULONG gOutLen;
// A digest mechanism, yet it is also passed to C_EncryptInit, C_DecryptInit and C_SignInit. Those
// rows expect CKR_SESSION_HANDLE_INVALID, so the up-front check covers only a null mechanism
// pointer; whether the mechanism suits the operation may not be judged before the session lookup.
CK_MECHANISM gSha1 = {CKM_SHA_1, nullptr, 0};
CK_MECHANISM gRsaGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
CK_OBJECT_CLASS gDataClass = CKO_DATA;
// The smallest template that passes the up-front checks: a non-null pointer and a count of 1. Its
// content matters only on a live session, where the CopyObject test expects C_CreateObject to
// reject the data class.
CK_ATTRIBUTE gTemplate[1] = {{CKA_CLASS, &gDataClass, sizeof gDataClass}};
// A separate array with the same content, used as the private key template so that
// C_GenerateKeyPair does not get one array for both of its templates.
CK_ATTRIBUTE gTemplate2[1] = {{CKA_CLASS, &gDataClass, sizeof gDataClass}};
// Four places, matching the maximum count of 4 passed to C_FindObjects. The key pair rows use the
// first two for the public and the private handle.
CK_OBJECT_HANDLE gHandles[4];
CK_ULONG gCount;
CK_SESSION_HANDLE gSession;
CK_SLOT_INFO gSlotInfo;
CK_TOKEN_INFO gTokenInfo;
CK_SESSION_INFO gSessionInfo;
CK_MECHANISM_INFO gMechInfo;
// Callers pass the length 4, so the terminating null is not part of the PIN. The SetPIN row passes
// the same array as the new PIN with length 3, which reads as 123. The array is not const because
// the Cryptoki prototypes take a non-const pointer.
CK_UTF8CHAR gPin[] = "1234";
// C_InitToken takes the label without a length and by the standard reads 32 characters, so a
// shorter array could be read past its end. The places after the text are zero.
CK_UTF8CHAR gLabel[33] = "label";

// The rows mostly come in groups: some calls with one bad argument, then the same call with
// complete arguments. The slot or session is unknown in all of them, so an argument error proves
// that the argument was checked before the lookup. C_GetSlotInfo shows it: a null info pointer
// gives CKR_FUNCTION_FAILED, a good one CKR_SLOT_ID_INVALID for the same slot. A new row must use
// an unknown identifier too, or it will not hold in both module states.
const std::vector<CheckCase>& checkCases() {
  // These are constexpr so that the lambdas below can use their values without a capture. A
  // captured reference to a local would dangle, because the static table is used long after this
  // function has returned.
  constexpr CK_SLOT_ID s = kUnknownSlot;
  constexpr CK_SESSION_HANDLE h = kUnknownSession;
  // The code depends on the kind of argument: CKR_FUNCTION_FAILED for a null count, info, handle
  // or length place, CKR_TEMPLATE_INCOMPLETE for a null or empty template, CKR_MECHANISM_INVALID
  // for a null mechanism, CKR_DATA_INVALID for null or empty data, and CKR_ENCRYPTED_DATA_INVALID
  // for that in the decrypt calls. Two rows stand out: C_FindObjectsInit accepts a null template
  // with count 0 and goes on to the session lookup, and C_CloseAllSessions answers CKR_OK even for
  // an unknown slot.
  static const std::vector<CheckCase> cases = {
      {"GetSlotList null count",
       [](CK_FUNCTION_LIST* l) { return l->C_GetSlotList(CK_FALSE, nullptr, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetSlotInfo null info", [](CK_FUNCTION_LIST* l) { return l->C_GetSlotInfo(s, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetSlotInfo", [](CK_FUNCTION_LIST* l) { return l->C_GetSlotInfo(s, &gSlotInfo); },
       CKR_SLOT_ID_INVALID},
      {"GetTokenInfo null info", [](CK_FUNCTION_LIST* l) { return l->C_GetTokenInfo(s, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetTokenInfo", [](CK_FUNCTION_LIST* l) { return l->C_GetTokenInfo(s, &gTokenInfo); },
       CKR_SLOT_ID_INVALID},
      {"GetMechanismList null count",
       [](CK_FUNCTION_LIST* l) { return l->C_GetMechanismList(s, nullptr, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetMechanismList",
       [](CK_FUNCTION_LIST* l) { return l->C_GetMechanismList(s, nullptr, &gCount); },
       CKR_SLOT_ID_INVALID},
      {"GetMechanismInfo null info",
       [](CK_FUNCTION_LIST* l) { return l->C_GetMechanismInfo(s, CKM_SHA_1, nullptr); },
       CKR_FUNCTION_FAILED},
      {"GetMechanismInfo",
       [](CK_FUNCTION_LIST* l) { return l->C_GetMechanismInfo(s, CKM_SHA_1, &gMechInfo); },
       CKR_SLOT_ID_INVALID},
      {"InitToken", [](CK_FUNCTION_LIST* l) { return l->C_InitToken(s, gPin, 4, gLabel); },
       CKR_SLOT_ID_INVALID},
      {"InitPIN", [](CK_FUNCTION_LIST* l) { return l->C_InitPIN(h, gPin, 4); },
       CKR_SESSION_HANDLE_INVALID},
      {"SetPIN", [](CK_FUNCTION_LIST* l) { return l->C_SetPIN(h, gPin, 4, gPin, 3); },
       CKR_SESSION_HANDLE_INVALID},
      {"OpenSession null handle place",
       [](CK_FUNCTION_LIST* l) {
         // Both the slot and the handle place are bad here; the null place has to win, as the next
         // row gets CKR_SLOT_ID_INVALID for the same slot with a good place.
         return l->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr);
       },
       CKR_FUNCTION_FAILED},
      {"OpenSession",
       [](CK_FUNCTION_LIST* l) {
         return l->C_OpenSession(s, CKF_SERIAL_SESSION, nullptr, nullptr, &gSession);
       },
       CKR_SLOT_ID_INVALID},
      {"CloseSession", [](CK_FUNCTION_LIST* l) { return l->C_CloseSession(h); },
       CKR_SESSION_HANDLE_INVALID},
      {"CloseAllSessions", [](CK_FUNCTION_LIST* l) { return l->C_CloseAllSessions(s); }, CKR_OK},
      {"GetSessionInfo null info",
       [](CK_FUNCTION_LIST* l) { return l->C_GetSessionInfo(h, nullptr); }, CKR_FUNCTION_FAILED},
      {"GetSessionInfo", [](CK_FUNCTION_LIST* l) { return l->C_GetSessionInfo(h, &gSessionInfo); },
       CKR_SESSION_HANDLE_INVALID},
      {"Login", [](CK_FUNCTION_LIST* l) { return l->C_Login(h, CKU_USER, gPin, 4); },
       CKR_SESSION_HANDLE_INVALID},
      {"Logout", [](CK_FUNCTION_LIST* l) { return l->C_Logout(h); }, CKR_SESSION_HANDLE_INVALID},
      {"CreateObject null template",
       [](CK_FUNCTION_LIST* l) { return l->C_CreateObject(h, nullptr, 1, gHandles); },
       CKR_TEMPLATE_INCOMPLETE},
      {"CreateObject count 0",
       [](CK_FUNCTION_LIST* l) { return l->C_CreateObject(h, gTemplate, 0, gHandles); },
       CKR_TEMPLATE_INCOMPLETE},
      {"CreateObject",
       [](CK_FUNCTION_LIST* l) { return l->C_CreateObject(h, gTemplate, 1, gHandles); },
       CKR_SESSION_HANDLE_INVALID},
      {"CopyObject null template",
       [](CK_FUNCTION_LIST* l) { return l->C_CopyObject(h, 1, nullptr, 1, gHandles); },
       CKR_TEMPLATE_INCOMPLETE},
      {"CopyObject count 0",
       [](CK_FUNCTION_LIST* l) { return l->C_CopyObject(h, 1, gTemplate, 0, gHandles); },
       CKR_TEMPLATE_INCOMPLETE},
      {"CopyObject",
       [](CK_FUNCTION_LIST* l) { return l->C_CopyObject(h, 1, gTemplate, 1, gHandles); },
       CKR_SESSION_HANDLE_INVALID},
      {"DestroyObject", [](CK_FUNCTION_LIST* l) { return l->C_DestroyObject(h, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"GetAttributeValue null template",
       [](CK_FUNCTION_LIST* l) { return l->C_GetAttributeValue(h, 1, nullptr, 1); },
       CKR_TEMPLATE_INCOMPLETE},
      {"GetAttributeValue count 0",
       [](CK_FUNCTION_LIST* l) { return l->C_GetAttributeValue(h, 1, gTemplate, 0); },
       CKR_TEMPLATE_INCOMPLETE},
      {"GetAttributeValue",
       [](CK_FUNCTION_LIST* l) { return l->C_GetAttributeValue(h, 1, gTemplate, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"SetAttributeValue null template",
       [](CK_FUNCTION_LIST* l) { return l->C_SetAttributeValue(h, 1, nullptr, 1); },
       CKR_TEMPLATE_INCOMPLETE},
      {"SetAttributeValue count 0",
       [](CK_FUNCTION_LIST* l) { return l->C_SetAttributeValue(h, 1, gTemplate, 0); },
       CKR_TEMPLATE_INCOMPLETE},
      {"SetAttributeValue",
       [](CK_FUNCTION_LIST* l) { return l->C_SetAttributeValue(h, 1, gTemplate, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"FindObjectsInit null template count 1",
       [](CK_FUNCTION_LIST* l) { return l->C_FindObjectsInit(h, nullptr, 1); },
       CKR_TEMPLATE_INCOMPLETE},
      {"FindObjectsInit null template count 0",
       [](CK_FUNCTION_LIST* l) { return l->C_FindObjectsInit(h, nullptr, 0); },
       CKR_SESSION_HANDLE_INVALID},
      {"FindObjectsInit", [](CK_FUNCTION_LIST* l) { return l->C_FindObjectsInit(h, gTemplate, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"FindObjects null count",
       [](CK_FUNCTION_LIST* l) { return l->C_FindObjects(h, gHandles, 4, nullptr); },
       CKR_FUNCTION_FAILED},
      {"FindObjects", [](CK_FUNCTION_LIST* l) { return l->C_FindObjects(h, gHandles, 4, &gCount); },
       CKR_SESSION_HANDLE_INVALID},
      {"FindObjectsFinal", [](CK_FUNCTION_LIST* l) { return l->C_FindObjectsFinal(h); },
       CKR_SESSION_HANDLE_INVALID},
      {"EncryptInit null mechanism",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptInit(h, nullptr, 1); }, CKR_MECHANISM_INVALID},
      {"EncryptInit", [](CK_FUNCTION_LIST* l) { return l->C_EncryptInit(h, &gSha1, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"Encrypt null data",
       [](CK_FUNCTION_LIST* l) { return l->C_Encrypt(h, nullptr, 16, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"Encrypt length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_Encrypt(h, gData, 0, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"Encrypt null data before null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_Encrypt(h, nullptr, 0, nullptr, nullptr); },
       CKR_DATA_INVALID},
      {"Encrypt null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_Encrypt(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"Encrypt", [](CK_FUNCTION_LIST* l) { return l->C_Encrypt(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"EncryptUpdate length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptUpdate(h, gData, 0, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"EncryptUpdate null data",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptUpdate(h, nullptr, 16, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"EncryptUpdate null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptUpdate(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"EncryptUpdate",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptUpdate(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"EncryptFinal null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_EncryptFinal(h, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"EncryptFinal", [](CK_FUNCTION_LIST* l) { return l->C_EncryptFinal(h, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"DecryptInit null mechanism",
       [](CK_FUNCTION_LIST* l) { return l->C_DecryptInit(h, nullptr, 1); }, CKR_MECHANISM_INVALID},
      {"DecryptInit", [](CK_FUNCTION_LIST* l) { return l->C_DecryptInit(h, &gSha1, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"Decrypt length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_Decrypt(h, gData, 0, gOut, &gOutLen); },
       CKR_ENCRYPTED_DATA_INVALID},
      {"Decrypt null data",
       [](CK_FUNCTION_LIST* l) { return l->C_Decrypt(h, nullptr, 16, gOut, &gOutLen); },
       CKR_ENCRYPTED_DATA_INVALID},
      {"Decrypt null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_Decrypt(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"Decrypt", [](CK_FUNCTION_LIST* l) { return l->C_Decrypt(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"DecryptUpdate length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_DecryptUpdate(h, gData, 0, gOut, &gOutLen); },
       CKR_ENCRYPTED_DATA_INVALID},
      {"DecryptUpdate null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_DecryptUpdate(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"DecryptUpdate",
       [](CK_FUNCTION_LIST* l) { return l->C_DecryptUpdate(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"DecryptFinal null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_DecryptFinal(h, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"DecryptFinal", [](CK_FUNCTION_LIST* l) { return l->C_DecryptFinal(h, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"DigestInit null mechanism", [](CK_FUNCTION_LIST* l) { return l->C_DigestInit(h, nullptr); },
       CKR_MECHANISM_INVALID},
      {"DigestInit", [](CK_FUNCTION_LIST* l) { return l->C_DigestInit(h, &gSha1); },
       CKR_SESSION_HANDLE_INVALID},
      {"Digest length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_Digest(h, gData, 0, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"Digest null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_Digest(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"Digest", [](CK_FUNCTION_LIST* l) { return l->C_Digest(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"DigestUpdate null data",
       [](CK_FUNCTION_LIST* l) { return l->C_DigestUpdate(h, nullptr, 16); }, CKR_DATA_INVALID},
      {"DigestUpdate length 0", [](CK_FUNCTION_LIST* l) { return l->C_DigestUpdate(h, gData, 0); },
       CKR_DATA_INVALID},
      {"DigestUpdate", [](CK_FUNCTION_LIST* l) { return l->C_DigestUpdate(h, gData, 16); },
       CKR_SESSION_HANDLE_INVALID},
      {"DigestFinal null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_DigestFinal(h, gOut, nullptr); }, CKR_FUNCTION_FAILED},
      {"DigestFinal", [](CK_FUNCTION_LIST* l) { return l->C_DigestFinal(h, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"SignInit null mechanism", [](CK_FUNCTION_LIST* l) { return l->C_SignInit(h, nullptr, 1); },
       CKR_MECHANISM_INVALID},
      {"SignInit", [](CK_FUNCTION_LIST* l) { return l->C_SignInit(h, &gSha1, 1); },
       CKR_SESSION_HANDLE_INVALID},
      {"Sign null data",
       [](CK_FUNCTION_LIST* l) { return l->C_Sign(h, nullptr, 16, gOut, &gOutLen); },
       CKR_DATA_INVALID},
      {"Sign null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_Sign(h, gData, 16, gOut, nullptr); },
       CKR_FUNCTION_FAILED},
      {"Sign", [](CK_FUNCTION_LIST* l) { return l->C_Sign(h, gData, 16, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"SignUpdate length 0", [](CK_FUNCTION_LIST* l) { return l->C_SignUpdate(h, gData, 0); },
       CKR_DATA_INVALID},
      {"SignUpdate", [](CK_FUNCTION_LIST* l) { return l->C_SignUpdate(h, gData, 16); },
       CKR_SESSION_HANDLE_INVALID},
      {"SignFinal null out length",
       [](CK_FUNCTION_LIST* l) { return l->C_SignFinal(h, gOut, nullptr); }, CKR_FUNCTION_FAILED},
      {"SignFinal", [](CK_FUNCTION_LIST* l) { return l->C_SignFinal(h, gOut, &gOutLen); },
       CKR_SESSION_HANDLE_INVALID},
      {"GenerateKeyPair null mechanism",
       [](CK_FUNCTION_LIST* l) {
         // Everything is null at once, templates included, and the answer must still be about the
         // mechanism, so that check comes before the template checks.
         return l->C_GenerateKeyPair(h, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
       },
       CKR_MECHANISM_INVALID},
      {"GenerateKeyPair null public template",
       [](CK_FUNCTION_LIST* l) {
         // Null pointer with count 1: the count alone does not make a template usable. The private
         // side is complete, so only the public template can cause the answer.
         return l->C_GenerateKeyPair(h, &gRsaGen, nullptr, 1, gTemplate2, 1, &gHandles[0],
                                     &gHandles[1]);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"GenerateKeyPair public count 0",
       [](CK_FUNCTION_LIST* l) {
         // The opposite case: a good pointer with count 0 is just as incomplete as a null one.
         return l->C_GenerateKeyPair(h, &gRsaGen, gTemplate, 0, gTemplate2, 1, &gHandles[0],
                                     &gHandles[1]);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"GenerateKeyPair null private template",
       [](CK_FUNCTION_LIST* l) {
         // Now the public side is complete and the private one is null, which shows that both
         // templates are checked before the session is looked up.
         return l->C_GenerateKeyPair(h, &gRsaGen, gTemplate, 1, nullptr, 1, &gHandles[0],
                                     &gHandles[1]);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"GenerateKeyPair private count 0",
       [](CK_FUNCTION_LIST* l) {
         return l->C_GenerateKeyPair(h, &gRsaGen, gTemplate, 1, gTemplate2, 0, &gHandles[0],
                                     &gHandles[1]);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"GenerateKeyPair",
       [](CK_FUNCTION_LIST* l) {
         // With a mechanism and two non-empty templates the up-front checks pass, and the unknown
         // session decides. That the data class does not suit a key pair must not show yet.
         return l->C_GenerateKeyPair(h, &gRsaGen, gTemplate, 1, gTemplate2, 1, &gHandles[0],
                                     &gHandles[1]);
       },
       CKR_SESSION_HANDLE_INVALID},
      {"SeedRandom null seed", [](CK_FUNCTION_LIST* l) { return l->C_SeedRandom(h, nullptr, 16); },
       CKR_DATA_INVALID},
      {"SeedRandom length 0", [](CK_FUNCTION_LIST* l) { return l->C_SeedRandom(h, gData, 0); },
       CKR_DATA_INVALID},
      {"SeedRandom", [](CK_FUNCTION_LIST* l) { return l->C_SeedRandom(h, gData, 16); },
       CKR_SESSION_HANDLE_INVALID},
      {"GenerateRandom null output",
       [](CK_FUNCTION_LIST* l) { return l->C_GenerateRandom(h, nullptr, 16); }, CKR_DATA_INVALID},
      {"GenerateRandom length 0",
       [](CK_FUNCTION_LIST* l) { return l->C_GenerateRandom(h, gOut, 0); }, CKR_DATA_INVALID},
      {"GenerateRandom", [](CK_FUNCTION_LIST* l) { return l->C_GenerateRandom(h, gOut, 16); },
       CKR_SESSION_HANDLE_INVALID},
  };
  return cases;
}

// The argument checks come before any lookup, and in the loaded state every
// lookup fails; so one table holds for both states.
TEST_F(EntryPointsTest, ChecksAndLookupsBeforeInitialize) {
  // C_Finalize on a module that was never initialised succeeds and can be repeated. It must leave
  // the loaded state as it is, since the table that follows expects its lookups to fail.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr)) << "finalize without initialize";
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  // The label is streamed into the failure text, as all rows share this one source line. EXPECT
  // lets the remaining rows run after a failure.
  for (const auto& c : checkCases()) EXPECT_RV(c.expected, c.call(f)) << c.what;

  // Any non-zero value would do: it proves that the call stores a 0 and does not merely return
  // CKR_OK. It is set again before the second call for the same reason.
  CK_ULONG count = 77;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_FALSE, nullptr, &count));
  EXPECT_EQ(count, 0u);
  count = 77;
  EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_EQ(count, 0u);
  // Identifiers that would be valid after initialisation are not valid now.
  CK_SLOT_INFO info;
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(1, &info));
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_CloseSession(1));
}

// Repeats the table with a slot present, so the lookups now search real state. The answers stay
// the same because the unknown slot and session still match nothing. No session is opened here,
// and none is needed by the rows.
TEST_F(EntryPointsTest, ChecksAndLookupsAfterInitialize) {
  initializeSingleSlot();
  for (const auto& c : checkCases()) EXPECT_RV(c.expected, c.call(f)) << c.what;
}

// The slot identifier and the open session are taken before the second C_Initialize and checked
// after it. If that call rebuilt the module's state, the session would be lost or the slot list
// could change.
TEST_F(EntryPointsTest, InitializeTwiceChangesNothing) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE session = openSession(slot);
  EXPECT_RV(CKR_OK, f->C_Initialize(nullptr));
  // ASSERT on the size, because ids[0] below would be read out of range if the list came back
  // empty.
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], slot);
  CK_SESSION_INFO info{};
  EXPECT_RV(CKR_OK, f->C_GetSessionInfo(session, &info))
      << "sessions survive a second C_Initialize";
}

// The object functions answer for themselves on a live session;
// C_CopyObject always refuses and never writes the new-handle place.
TEST_F(EntryPointsTest, CopyObjectRefusesOnLiveSession) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE h = openSession(slot);
  CK_OBJECT_HANDLE out = 0xABCD;
  // The template is the one from the check table, where an unknown session gives
  // CKR_SESSION_HANDLE_INVALID. With a live session the call gets as far as the attribute values
  // and is refused there. The marker in out shows whether a handle was written in spite of the
  // failure.
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, f->C_CreateObject(h, gTemplate, 1, &out))
      << "data objects cannot be created";
  EXPECT_EQ(out, 0xABCDu) << "a failed create writes no handle";
  // A null template with count 0 is valid and starts a search without any conditions. The search
  // is ended at once so that it does not stay active on the session during the calls that follow.
  EXPECT_RV(CKR_OK, f->C_FindObjectsInit(h, nullptr, 0));
  EXPECT_RV(CKR_OK, f->C_FindObjectsFinal(h));

  // The test created no object, so handle 1 is only a filler. Together with the table this gives
  // the order inside C_CopyObject: an incomplete template is reported first, then an unknown
  // session, and only then comes the refusal.
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_CopyObject(h, 1, gTemplate, 1, &out));
  EXPECT_EQ(out, 0xABCDu) << "C_CopyObject never writes the new-handle place";
}

// Pointers the entry points do not check up front: a null PIN or label with
// a length must be refused (or read as nothing), never followed.
TEST_F(EntryPointsTest, NullPinWithLengthIsRefused) {
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE h = openSession(slot);
  // These checks demand only that the call fails, not with which code, since a null PIN may be
  // refused outright or treated as an empty one. C_SetPIN is tried with the null in the old and in
  // the new PIN separately.
  EXPECT_NE(f->C_Login(h, CKU_USER, nullptr, 8), CKR_OK);
  EXPECT_NE(f->C_InitPIN(h, nullptr, 8), CKR_OK);
  EXPECT_NE(f->C_SetPIN(h, nullptr, 8, gPin, 4), CKR_OK);
  EXPECT_NE(f->C_SetPIN(h, gPin, 4, nullptr, 8), CKR_OK);
  // The session is closed first because Cryptoki refuses C_InitToken while a session is open on
  // the token; with the session still open, the call would fail for that reason and say nothing
  // about the null PIN.
  EXPECT_RV(CKR_OK, f->C_CloseSession(h));
  EXPECT_NE(f->C_InitToken(slot, nullptr, 8, gLabel), CKR_OK);
  f->C_InitToken(slot, gPin, 4, nullptr);  // no key database: any refusal, no crash
  CK_SESSION_INFO info;
  // The handle was closed above, so it must stay invalid after the two C_InitToken attempts.
  EXPECT_RV(CKR_SESSION_HANDLE_INVALID, f->C_GetSessionInfo(h, &info));
}

// Checks the export table in both directions: nothing outside the allowed names, and none of the
// required names absent. The names come from the module's own export reader on Windows and from
// the nm tool elsewhere; both branches fill the same set, so the checks at the end are shared.
TEST_F(EntryPointsTest, ExportsOnlyTheCryptokiFunctionsAndTwoTexts) {
  std::set<std::string> names;
#ifdef _WIN32
  const SharedLibrary* module = moduleLibrary();
  ASSERT_NE(module, nullptr);
  const auto exported = module->exportedNames();
  ASSERT_TRUE(exported.has_value()) << "the DLL's export table does not read";
  names.insert(exported->begin(), exported->end());
#else
  // The -D option lists the dynamic symbols, which are the ones other programs can link to, and
  // --defined-only leaves out those the module merely imports. The quotes keep a path with spaces
  // in one piece, and the error output is dropped because a failing nm is handled through its
  // status.
  std::string command = std::string("nm -D --defined-only '") + modulePath() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.append(buffer, n);
  // The output has been read to its end before this, so nm cannot be left blocked on a full pipe.
  // pclose waits for the command and returns its status, which is non-zero if the shell could not
  // find nm.
  int status = ::pclose(pipe);
  // A machine without nm skips the test instead of failing it. An empty listing is treated the
  // same way, since it would otherwise be reported as every export missing.
  if (status != 0 || listing.empty()) GTEST_SKIP() << "nm is not available";

  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, type, name;
    // A usable line has three words, an address, a type letter and a name, as in "0000000000001139
    // T C_Login". Lines with fewer words are passed over.
    if (!(words >> address >> type >> name)) continue;
    // Cuts off a symbol version: "C_Login@@V1" has its first @ at position 7 and becomes
    // "C_Login". Without an @, find returns npos and substr keeps the whole name.
    names.insert(name.substr(0, name.find('@')));
  }
#endif
  for (const auto& name : names) {
    // rfind with position 0 can match only at the very start, so this is a prefix test. It accepts
    // any name beginning with C_, not just the 67 listed; the loop below then makes sure that each
    // of the listed names is there.
    bool allowed =
        name.rfind("C_", 0) == 0 || name == "qrnp11d_Copyright" || name == "qrnp11d_SCCSInfo";
    EXPECT_TRUE(allowed) << "exported: " << name;
  }
  for (const char* name : kFunctionNames) EXPECT_TRUE(names.count(name)) << name;
  EXPECT_TRUE(names.count("qrnp11d_Copyright"));
  EXPECT_TRUE(names.count("qrnp11d_SCCSInfo"));
}

// Looks at the content of the two text exports. The address of each symbol is used directly as the
// text, so they must be exported as character arrays and not as pointers to a string.
TEST_F(EntryPointsTest, TextExports) {
  const SharedLibrary* module = moduleLibrary();
  ASSERT_NE(module, nullptr);
  auto copyright = static_cast<const char*>(module->symbol("qrnp11d_Copyright"));
  auto sccs = static_cast<const char*>(module->symbol("qrnp11d_SCCSInfo"));
  ASSERT_NE(copyright, nullptr);
  ASSERT_NE(sccs, nullptr);
  EXPECT_GT(std::strlen(copyright), 0u);

  // One "@(#)Key:" line per key, in this order; continuation lines of a
  // value do not start with a key.
  const std::vector<std::string> keys = {"CompanyName",      "LegalTrademarks", "FileDescription",
                                         "FileVersion",      "InternalName",    "LegalCopyright",
                                         "OriginalFilename", "ProductName",     "ProductVersion"};
  std::vector<std::string> found;
  // The braces matter: with parentheses this line would declare a function named lines instead of
  // creating a stream.
  std::istringstream lines{std::string(sccs)};
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without the tag at their very start are ignored, so free text between the entries does
    // not disturb the check.
    if (line.rfind("@(#)", 0) != 0) continue;
    std::string rest = line.substr(4);
    // After the four characters of the tag, an empty rest or a leading space or tab marks a
    // continuation line. It must be skipped before the search for a colon, because a continued
    // value need not contain one.
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t') continue;
    auto colon = rest.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    // Only the key is kept: "@(#)FileVersion: 1.0" gives "FileVersion". The values are not
    // compared, so they can change from release to release.
    found.push_back(rest.substr(0, colon));
  }
  // Comparing whole vectors covers order, missing keys, additional keys and repeated keys in one
  // check.
  EXPECT_EQ(found, keys);
  // Internal names of the module are not reachable.
  for (const char* internal : {"qrnLibCtx", "_ZN18PKCS11DriverWorldC1Ev"}) {
    EXPECT_EQ(module->symbol(internal), nullptr) << internal;
  }
}

}  // namespace
}  // namespace qrntest
