// The exported Cryptoki 2.0 entry points (the function list, the library
// information and the data exports: pkcs11driverfunctionlist.cpp).
//
// Each entry point checks its own pointer arguments, in a fixed order and
// before any lookup, then calls the driver under the module lock and turns
// whatever is thrown into a CK_RV. What a missing argument answers depends on
// the profile of the slot or session it concerns (missing, inputRefusal);
// what a call before C_Initialize answers, on the module profile
// (uninitialized).
//
// Clients may call from several threads (as CKF_OS_LOCKING_OK allows), and
// concurrent calls behave as some order of single calls. A call that
// changes the world, a slot, a token's login or objects, or a store holds the
// module lock exclusively. The cryptographic calls, random numbers and C_Login
// hold it shared and take the lock of their session, so calls on different
// sessions run at once and calls on one session one after another; what they
// read or change of their token they do under the token's lock
// (taken inside Token), and a key-pair generation (C_GenerateKey too) computes
// before it takes the module lock exclusively to store its keys. Locks are taken in that order:
// module, session, token.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "base/qrntrace.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "core/pkcs11driverconfig.h"
#include "core/pkcs11driverworld.h"
#include "entry/pkcs11driverentry.h"
#include "entry/pkcs11driverexport.h"
#include "objects/pkcs11driverobjects.h"
#include "platform/qrnmutex.h"

using namespace PKCS11Driver;

namespace {

qrnplatform::SharedMutex g_moduleLock;

// How a call holds the module lock.
enum class Access { Exclusive, Shared };

// The world is built while the module is loaded (not at the first call)
// and lives until it is unloaded.
[[maybe_unused]] const bool g_worldBuiltAtLoad = (theWorld(), true);

// Which exceptions an entry point answers how.
enum class Clauses {
  Standard,       // driver code (traced); library and others: CKR_GENERAL_ERROR
  LibraryTraced,  // as Standard, and library exceptions are traced
  InitFinalize,   // driver exceptions count as library ones: traced, GENERAL_ERROR
  MechanismList,  // driver code; everything else CKR_FUNCTION_FAILED
};

// Whether calls are refused because the module is not initialized (the
// module profile's initializationRules). Under the module lock.
bool uninitialized() { return moduleProfile().initializationRules && !theWorld().isInitialized(); }

// Runs work (returning its CK_RV) under the module lock and answers what it
// throws by clauses. Every call but C_Initialize and C_Finalize first
// answers CKR_CRYPTOKI_NOT_INITIALIZED where uninitialized says so.
template <class Work>
CK_RV guardedResult(Clauses clauses, Work&& work, Access access = Access::Exclusive) {
  QRNTrace* trace = &QRNTrace::defaultTrace();
  try {
    std::unique_lock<qrnplatform::SharedMutex> exclusive(g_moduleLock, std::defer_lock);
    std::shared_lock<qrnplatform::SharedMutex> shared(g_moduleLock, std::defer_lock);
    if (access == Access::Shared) {
      shared.lock();
    } else {
      exclusive.lock();
    }
    if (clauses != Clauses::InitFinalize && uninitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    beginCall();
    return work();
  } catch (const PKCS11DriverException& e) {
    if (clauses == Clauses::InitFinalize) {
      e.trace(kDriverTraceComponent, trace);
      return CKR_GENERAL_ERROR;
    }
    e.traceSummary(kDriverTraceComponent, trace);
    return e.getReturnValue();
  } catch (const QRNException& e) {
    if (clauses == Clauses::MechanismList) return CKR_FUNCTION_FAILED;
    if (clauses != Clauses::Standard) e.trace(kDriverTraceComponent, trace);
    return CKR_GENERAL_ERROR;
  } catch (...) {
    return clauses == Clauses::MechanismList ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
  }
}

// guardedResult for work that answers only by what it throws.
template <class Work>
CK_RV guarded(Clauses clauses, Work&& work, Access access = Access::Exclusive) {
  return guardedResult(
      clauses,
      [&] {
        work();
        return CKR_OK;
      },
      access);
}

// What a call concerns, for the answers it gives before its lookups.
struct Concerning {
  enum class Kind { Module, Slot, Session } kind = Kind::Module;
  CK_ULONG id = 0;
};
Concerning theSlot(CK_SLOT_ID id) { return {Concerning::Kind::Slot, id}; }
Concerning theSession(CK_SESSION_HANDLE handle) { return {Concerning::Kind::Session, handle}; }

// The profile of what the call concerns; the module profile for the module
// and for an unknown slot or session. Under the module lock.
const Profile& profileOf(Concerning about) {
  const Profile* profile = nullptr;
  if (about.kind == Concerning::Kind::Session) profile = theWorld().sessionProfile(about.id);
  if (about.kind == Concerning::Kind::Slot) profile = theWorld().slotProfile(about.id);
  return profile != nullptr ? *profile : moduleProfile();
}

// The code for a null pointer where a call needs a value or a place for its
// answer, by the profile.
CK_RV missingCode(const Profile& profile, CK_RV classicCode) {
  return profile.argumentsBad ? CKR_ARGUMENTS_BAD : classicCode;
}

// The answer to a null pointer found before the call's lookups:
// CKR_CRYPTOKI_NOT_INITIALIZED where uninitialized says so, else
// missingCode by the profile of what the call concerns.
CK_RV missing(CK_RV classicCode, Concerning about = {}) {
  std::shared_lock<qrnplatform::SharedMutex> lock(g_moduleLock);
  if (uninitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return missingCode(profileOf(about), classicCode);
}

// The answer to a session's input before the call's lookups: CKR_OK when
// data and length are given. A null pointer with a length is missing; no
// input is emptyCode unless the session's profile takes empty input.
CK_RV inputRefusal(CK_SESSION_HANDLE hSession, const void* data, CK_ULONG length, CK_RV emptyCode) {
  if (data != nullptr && length != 0) return CKR_OK;
  std::shared_lock<qrnplatform::SharedMutex> lock(g_moduleLock);
  if (uninitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const Profile& profile = profileOf(theSession(hSession));
  if (length != 0) return missingCode(profile, emptyCode);
  return profile.emptyInput ? CKR_OK : emptyCode;
}

// Work on one session beside calls on other sessions: the module lock
// shared, the session's lock held.
template <class Work>
CK_RV onSession(CK_SESSION_HANDLE hSession, Work&& work) {
  return guarded(
      Clauses::Standard,
      [&] {
        Session& session = theWorld().findSession(hSession);
        std::lock_guard<CallMutex> lock(session.callLock());
        work(session);
      },
      Access::Shared);
}

// Work on one session (as onSession) in a function that only some profiles
// offer; work answers by what it throws or by the return code it returns. For the sessions of other
// slots it is a function the module does not offer; so it is for an unknown session while no slot
// offers it, so that such a module answers exactly as one without it.
template <class Work>
CK_RV offeredCall(bool Profile::*feature, CK_SESSION_HANDLE hSession, Work&& work,
                  Access access = Access::Shared) {
  return guardedResult(
      Clauses::Standard,
      [&] {
        const Profile* profile = theWorld().sessionProfile(hSession);
        const bool offered =
            profile != nullptr ? profile->*feature : theWorld().anySlotOffers(feature);
        if (!offered) return CKR_FUNCTION_NOT_SUPPORTED;
        Session& session = theWorld().findSession(hSession);
        std::lock_guard<CallMutex> lock(session.callLock());
        if constexpr (std::is_void_v<std::invoke_result_t<Work&, Session&>>) {
          work(session);
          return CKR_OK;
        } else {
          return work(session);
        }
      },
      access);
}

// A PIN, seed or data buffer from the caller. A null pointer with a length
// is a missing argument (entry points that know their profile only after
// their lookup refuse it before they call this).
QRNBuffer callerBytes(const void* data, CK_ULONG length, bool sensitive) {
  if (data == nullptr && length != 0) P11_THROW(CKR_FUNCTION_FAILED);
  QRNBuffer buffer;
  buffer.setSensitiveData(sensitive);
  if (length != 0) buffer.assign(data, length);
  return buffer;
}

QRNBuffer pinBytes(const CK_UTF8CHAR* pin, CK_ULONG length) {
  return callerBytes(pin, length, true);
}

// Whether C_Initialize's arguments break the rules: pReserved set, or some
// of the four locking functions given and not the others.
bool badInitializeArgs(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr) return false;
  if (args->pReserved != nullptr) return true;
  const int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                    (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  return given != 0 && given != 4;
}

}  // namespace

CK_RV PKCS11Driver::unlessUninitialized(CK_RV answer) {
  std::shared_lock<qrnplatform::SharedMutex> lock(g_moduleLock);
  return uninitialized() ? CKR_CRYPTOKI_NOT_INITIALIZED : answer;
}

CK_RV PKCS11Driver::missingModuleArgument(CK_RV classicCode) { return missing(classicCode); }

// ---- general ---------------------------------------------------------------

QRN_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return guardedResult(Clauses::InitFinalize, [&] {
    // The module profile is read again by every C_Initialize that builds
    // slots, so that a process may set it before it initializes.
    if (!theWorld().isInitialized()) setModuleProfile(configuredModuleProfile());
    if (moduleProfile().initializationRules) {
      if (theWorld().isInitialized()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
      if (badInitializeArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs))) {
        return CKR_ARGUMENTS_BAD;
      }
    }
    theWorld().initialize();
    return CKR_OK;
  });
}

QRN_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return guardedResult(Clauses::InitFinalize, [&] {
    if (moduleProfile().initializationRules) {
      if (!theWorld().isInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    }
    theWorld().finalize();
    return CKR_OK;
  });
}

// ---- slots and tokens -------------------------------------------------------

QRN_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return missing(CKR_FUNCTION_FAILED);
  return guardedResult(Clauses::Standard, [&] {
    const bool presentOnly = tokenPresent != 0;
    const size_t count = presentOnly ? theWorld().presentSlotCount() : theWorld().slotCount();
    if (pSlotList == nullptr) {
      *pulCount = count;
    } else if (*pulCount < count) {
      // The caller learns how much room is needed.
      *pulCount = count;
      return CKR_BUFFER_TOO_SMALL;
    } else {
      // The caller learns how many entries are valid.
      *pulCount = theWorld().fillSlotList(pSlotList, count, presentOnly);
    }
    return CKR_OK;
  });
}

QRN_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guarded(Clauses::Standard, [&] { *pInfo = theWorld().findSlot(slotID).getSlotInfo(); });
}

QRN_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guarded(Clauses::Standard, [&] { *pInfo = theWorld().findSlot(slotID).getTokenInfo(); });
}

QRN_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guardedResult(Clauses::MechanismList, [&] {
    Token& token = theWorld().findSlot(slotID).getToken();
    const CK_ULONG count = token.getMechanismList(nullptr);
    CK_RV rv = CKR_OK;
    if (pMechanismList == nullptr || *pulCount < count) {
      rv = pMechanismList == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    } else {
      token.getMechanismList(pMechanismList);
    }
    *pulCount = count;
    return rv;
  });
}

QRN_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guarded(Clauses::Standard,
                 [&] { *pInfo = theWorld().findSlot(slotID).getToken().getMechanismInfo(type); });
}

QRN_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
  if (pPin == nullptr && ulPinLen != 0) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guarded(Clauses::Standard, [&] {
    const QRNBuffer pin = pinBytes(pPin, ulPinLen);
    // The label is text up to its first NUL, at most the 32 bytes of a
    // standard blank-padded label.
    QRNString label;
    if (pLabel != nullptr) {
      const char* text = reinterpret_cast<const char*>(pLabel);
      label.assign(text, strnlen(text, 32));
    }
    theWorld().findSlot(slotID).initToken(pin, label);
  });
}

QRN_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (pPin == nullptr && ulPinLen != 0) return missing(CKR_FUNCTION_FAILED, theSession(hSession));
  return guarded(Clauses::Standard, [&] {
    const QRNBuffer pin = pinBytes(pPin, ulPinLen);
    theWorld().findSession(hSession).initPIN(pin);
  });
}

QRN_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  if ((pOldPin == nullptr && ulOldLen != 0) || (pNewPin == nullptr && ulNewLen != 0)) {
    return missing(CKR_FUNCTION_FAILED, theSession(hSession));
  }
  return guarded(Clauses::Standard, [&] {
    const QRNBuffer oldPin = pinBytes(pOldPin, ulOldLen);
    const QRNBuffer newPin = pinBytes(pNewPin, ulNewLen);
    theWorld().findSession(hSession).setPIN(oldPin, newPin);
  });
}

// ---- sessions ---------------------------------------------------------------

QRN_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                               CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return missing(CKR_FUNCTION_FAILED, theSlot(slotID));
  return guarded(Clauses::Standard, [&] { *phSession = theWorld().openSession(slotID, flags); });
}

QRN_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().closeSession(hSession); });
}

QRN_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return guarded(Clauses::Standard, [&] { theWorld().closeAllSessions(slotID); });
}

QRN_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  if (pInfo == nullptr) return missing(CKR_FUNCTION_FAILED, theSession(hSession));
  return guarded(Clauses::Standard,
                 [&] { *pInfo = theWorld().findSession(hSession).getSessionInfo(); });
}

QRN_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  if (pPin == nullptr && ulPinLen != 0) return missing(CKR_FUNCTION_FAILED, theSession(hSession));
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer pin = pinBytes(pPin, ulPinLen);
    session.login(userType, pin);
  });
}

QRN_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().findSession(hSession).logout(); });
}

// ---- objects ----------------------------------------------------------------

namespace {

// The answer to the template a call needs, before its lookups: CKR_OK when
// one is given; a null pointer with a count is missing (CKR_TEMPLATE_INCOMPLETE
// unless the session's profile says otherwise); no record is
// CKR_TEMPLATE_INCOMPLETE unless emptyTaken names a feature of the session's
// profile that takes it.
CK_RV templateRefusal(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* records, CK_ULONG count,
                      bool Profile::*emptyTaken = nullptr) {
  if (records != nullptr && count != 0) return CKR_OK;
  if (count != 0) return missing(CKR_TEMPLATE_INCOMPLETE, theSession(hSession));
  std::shared_lock<qrnplatform::SharedMutex> lock(g_moduleLock);
  if (uninitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const bool taken = emptyTaken != nullptr && profileOf(theSession(hSession)).*emptyTaken;
  return taken ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

}  // namespace

QRN_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  if (CK_RV rv = templateRefusal(hSession, pTemplate, ulCount)) return rv;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    Session& session = theWorld().findSession(hSession);
    checkRepeatedAttributes(pTemplate, ulCount);
    // A missing place for the handle is refused before anything is stored.
    if (phObject == nullptr) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
    *phObject = session.createObject(attributes);
  });
}

QRN_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phNewObject) {
  if (CK_RV rv = templateRefusal(hSession, pTemplate, ulCount, &Profile::copyObject)) return rv;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    Session& session = theWorld().findSession(hSession);
    if (callProfile().copyObject) {
      checkRepeatedAttributes(pTemplate, ulCount);
      if (phNewObject == nullptr) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
    }
    const CK_OBJECT_HANDLE copy = session.copyObject(hObject, attributes);
    *phNewObject = copy;
  });
}

QRN_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return guarded(Clauses::Standard,
                 [&] { theWorld().findSession(hSession).destroyObject(hObject); });
}

QRN_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (CK_RV rv = templateRefusal(hSession, pTemplate, ulCount)) return rv;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    theWorld().findSession(hSession).getAttributeValue(hObject, attributes);
  });
}

QRN_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (CK_RV rv = templateRefusal(hSession, pTemplate, ulCount)) return rv;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    Session& session = theWorld().findSession(hSession);
    checkRepeatedAttributes(pTemplate, ulCount);
    session.setAttributeValue(hObject, attributes);
  });
}

QRN_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ULONG_PTR pulSize) {
  return offeredCall(&Profile::objectSize, hSession, [&](Session& session) {
    if (pulSize == nullptr) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
    *pulSize = session.getObjectSize(hObject);
  });
}

QRN_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  if (pTemplate == nullptr && ulCount != 0) {
    return missing(CKR_TEMPLATE_INCOMPLETE, theSession(hSession));
  }
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    theWorld().findSession(hSession).findObjectsInit(attributes);
  });
}

QRN_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount == nullptr) return missing(CKR_FUNCTION_FAILED, theSession(hSession));
  return guarded(Clauses::Standard, [&] {
    Session& session = theWorld().findSession(hSession);
    if (phObject == nullptr && callProfile().argumentsBad) P11_THROW(CKR_ARGUMENTS_BAD);
    *pulObjectCount = session.findObjects(phObject, ulMaxObjectCount);
  });
}

QRN_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().findSession(hSession).findObjectsFinal(); });
}

// ---- cryptographic operations ---------------------------------------------
//
// The length protocol and the life of an operation, in one place: every
// call that continues an operation goes through singlePart,
// updateWithOutput, finalWithOutput, finalResult or the update calls below,
// each of which first lets the operation admit the step
// (KryAlgorithm::admit), and through operationCall or refusedCall, which
// end the operation where a failure does by the session's profile.

namespace {

using Step = KryAlgorithm::Step;
using Kind = Session::OperationKind;
using Kinds = std::initializer_list<Kind>;

// Hands the pending output to the caller when it fits; otherwise tells the
// caller the length needed and keeps the output for the retry.
CK_RV deliver(KryAlgorithm& operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  const QRNBuffer& pending = operation.pendingOutput();
  const CK_ULONG length = pending.getLength();
  if (*outLength < length) {
    *outLength = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (length != 0) std::memcpy(out, pending.getValue(), length);
  *outLength = length;
  operation.dropOutput();
  return CKR_OK;
}

std::span<const uint8_t> input(const void* data, CK_ULONG length) {
  return {static_cast<const uint8_t*>(data), length};
}

// C_Encrypt, C_Decrypt, C_Sign, C_Digest, C_SignRecover, C_VerifyRecover.
template <class Operation>
CK_RV singlePart(Operation& operation, std::span<const uint8_t> data, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  operation.admit(Step::kSinglePart);
  // A result already computed (and perhaps empty) is delivered, not redone.
  if (operation.pendingOutput().isEmpty() && !operation.hasFinishedOutput()) {
    operation.update(data);
    operation.final();
  }
  if (out == nullptr) {
    *outLength = operation.pendingOutput().getLength();
    return CKR_OK;
  }
  return deliver(operation, out, outLength);
}

// C_EncryptUpdate, C_DecryptUpdate.
template <class Operation>
CK_RV updateWithOutput(Operation& operation, std::span<const uint8_t> data, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength) {
  operation.admit(Step::kUpdate);
  if (out == nullptr) {
    *outLength = operation.updateOutputLength(static_cast<CK_ULONG>(data.size()));
    return CKR_OK;
  }
  if (operation.pendingOutput().isEmpty()) operation.update(data);
  return deliver(operation, out, outLength);
}

// C_EncryptFinal, C_DecryptFinal. Where lengths are exact, a query runs the
// final and keeps its output, as finalResult always does.
template <class Operation>
CK_RV finalWithOutput(Operation& operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  operation.admit(Step::kFinal);
  const Profile& profile = callProfile();
  if (out == nullptr && !profile.exactOutputLengths) {
    *outLength = operation.finalOutputLength();
    return CKR_OK;
  }
  // By the standard's life an update's output kept for its retry goes out
  // with the final's; otherwise whatever is pending counts as the final's.
  const bool ended =
      profile.operationLife ? operation.hasFinishedOutput() : !operation.pendingOutput().isEmpty();
  if (!ended && operation.isActive()) operation.final();
  if (out == nullptr) {
    *outLength = operation.pendingOutput().getLength();
    return CKR_OK;
  }
  return deliver(operation, out, outLength);
}

// C_SignFinal, C_DigestFinal.
template <class Operation>
CK_RV finalResult(Operation& operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  operation.admit(Step::kFinal);
  if (operation.pendingOutput().isEmpty() && !operation.hasFinishedOutput()) operation.final();
  if (out == nullptr) {
    *outLength = operation.pendingOutput().getLength();
    return CKR_OK;
  }
  return deliver(operation, out, outLength);
}

// C_SignUpdate, C_DigestUpdate, C_VerifyUpdate.
template <class Operation>
void updateOnly(Operation& operation, std::span<const uint8_t> data) {
  operation.admit(Step::kUpdate);
  operation.update(data);
}

// Runs work(session), a call that continues the session's operations of
// kinds. Where the session's profile follows the standard's life of an
// operation, a failure ends them; not CKR_OPERATION_NOT_INITIALIZED (none
// ran, and the other of a dual-function call goes on) nor
// CKR_USER_NOT_LOGGED_IN (a key that waits for its PIN).
// CKR_BUFFER_TOO_SMALL is an answer, not a failure.
template <class Work>
auto endingOnFailure(Session& session, Kinds kinds, Work&& work) {
  auto endThem = [&] {
    if (!callProfile().operationLife) return;
    for (const Kind kind : kinds) session.endOperation(kind);
  };
  try {
    return work(session);
  } catch (const PKCS11DriverException& e) {
    const CK_RV rv = e.getReturnValue();
    if (rv != CKR_OPERATION_NOT_INITIALIZED && rv != CKR_USER_NOT_LOGGED_IN) endThem();
    throw;
  } catch (...) {
    endThem();
    throw;
  }
}

// onSession for work that continues the operations of kinds and answers a
// return code of its own (endingOnFailure).
template <class Work>
CK_RV operationCall(CK_SESSION_HANDLE hSession, Kinds kinds, Work&& work) {
  return guardedResult(
      Clauses::Standard,
      [&] {
        Session& session = theWorld().findSession(hSession);
        std::lock_guard<CallMutex> lock(session.callLock());
        return endingOnFailure(session, kinds, work);
      },
      Access::Shared);
}

// offeredCall for such work.
template <class Work>
CK_RV offeredOperationCall(bool Profile::*feature, CK_SESSION_HANDLE hSession, Kinds kinds,
                           Work&& work) {
  return offeredCall(feature, hSession,
                     [&](Session& session) { return endingOnFailure(session, kinds, work); });
}

// The answer refused to a call before its lookups. Where the session's
// profile follows the standard's life of an operation, the refusal ends
// the operations of kinds the call would have continued, as any failure
// does.
CK_RV refusedCall(CK_SESSION_HANDLE hSession, Kinds kinds, CK_RV refused) {
  std::shared_lock<qrnplatform::SharedMutex> moduleLock(g_moduleLock);
  if (uninitialized()) return refused;
  const Profile* profile = theWorld().sessionProfile(hSession);
  if (profile == nullptr || !profile->operationLife) return refused;
  Session& session = theWorld().findSession(hSession);
  std::lock_guard<CallMutex> lock(session.callLock());
  for (const Kind kind : kinds) session.endOperation(kind);
  return refused;
}

// The caller's data for a call offered only where the profile has later
// rules: null is a missing argument only with a length.
std::span<const uint8_t> offeredInput(const void* data, CK_ULONG length) {
  if (data == nullptr && length != 0) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
  if (length == 0) return {};
  return input(data, length);
}

}  // namespace

QRN_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return missing(CKR_MECHANISM_INVALID, theSession(hSession));
  return onSession(hSession, [&](Session& session) { session.encryptInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  const Kinds kinds{Kind::kEncrypt};
  if (CK_RV rv = inputRefusal(hSession, pData, ulDataLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulEncryptedDataLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return singlePart(session.encryption(), input(pData, ulDataLen), pEncryptedData,
                      pulEncryptedDataLen);
  });
}

QRN_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  const Kinds kinds{Kind::kEncrypt};
  if (CK_RV rv = inputRefusal(hSession, pPart, ulPartLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulEncryptedPartLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return updateWithOutput(session.encryption(), input(pPart, ulPartLen), pEncryptedPart,
                            pulEncryptedPartLen);
  });
}

QRN_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  const Kinds kinds{Kind::kEncrypt};
  if (pulLastEncryptedPartLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return finalWithOutput(session.encryption(), pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

QRN_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return missing(CKR_MECHANISM_INVALID, theSession(hSession));
  return onSession(hSession, [&](Session& session) { session.decryptInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) {
  const Kinds kinds{Kind::kDecrypt};
  if (CK_RV rv =
          inputRefusal(hSession, pEncryptedData, ulEncryptedDataLen, CKR_ENCRYPTED_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulDataLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return singlePart(session.decryption(), input(pEncryptedData, ulEncryptedDataLen), pData,
                      pulDataLen);
  });
}

QRN_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) {
  const Kinds kinds{Kind::kDecrypt};
  if (CK_RV rv =
          inputRefusal(hSession, pEncryptedPart, ulEncryptedPartLen, CKR_ENCRYPTED_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulPartLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return updateWithOutput(session.decryption(), input(pEncryptedPart, ulEncryptedPartLen), pPart,
                            pulPartLen);
  });
}

QRN_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen) {
  const Kinds kinds{Kind::kDecrypt};
  if (pulLastPartLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return finalWithOutput(session.decryption(), pLastPart, pulLastPartLen);
  });
}

QRN_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return missing(CKR_MECHANISM_INVALID, theSession(hSession));
  return onSession(hSession, [&](Session& session) { session.digestInit(*pMechanism); });
}

QRN_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  const Kinds kinds{Kind::kDigest};
  if (CK_RV rv = inputRefusal(hSession, pData, ulDataLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulDigestLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return singlePart(session.digest(), input(pData, ulDataLen), pDigest, pulDigestLen);
  });
}

QRN_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  const Kinds kinds{Kind::kDigest};
  if (CK_RV rv = inputRefusal(hSession, pPart, ulPartLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    updateOnly(session.digest(), input(pPart, ulPartLen));
    return CKR_OK;
  });
}

QRN_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  const Kinds kinds{Kind::kDigest};
  if (pulDigestLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return finalResult(session.digest(), pDigest, pulDigestLen);
  });
}

// A key that cannot be digested is refused before anything changes and
// leaves the digest going; a failure of the digest itself ends it.
QRN_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return offeredCall(&Profile::digestKey, hSession,
                     [&](Session& session) { session.digestKey(hKey); });
}

QRN_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return missing(CKR_MECHANISM_INVALID, theSession(hSession));
  return onSession(hSession, [&](Session& session) { session.signInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  const Kinds kinds{Kind::kSign};
  if (CK_RV rv = inputRefusal(hSession, pData, ulDataLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  if (pulSignatureLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return singlePart(session.signature(), input(pData, ulDataLen), pSignature, pulSignatureLen);
  });
}

QRN_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  const Kinds kinds{Kind::kSign};
  if (CK_RV rv = inputRefusal(hSession, pPart, ulPartLen, CKR_DATA_INVALID)) {
    return refusedCall(hSession, kinds, rv);
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    updateOnly(session.signature(), input(pPart, ulPartLen));
    return CKR_OK;
  });
}

QRN_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  const Kinds kinds{Kind::kSign};
  if (pulSignatureLen == nullptr) {
    return refusedCall(hSession, kinds, missing(CKR_FUNCTION_FAILED, theSession(hSession)));
  }
  return operationCall(hSession, kinds, [&](Session& session) {
    return finalResult(session.signature(), pSignature, pulSignatureLen);
  });
}

// ---- signatures with recovery -------------------------------------------------
//
// Offered for the sessions of slots whose profile recovers signatures
// (offeredCall); single-part only, as the mechanisms are.

QRN_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_OBJECT_HANDLE hKey) {
  return offeredCall(&Profile::signRecover, hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
    session.signRecoverInit(*pMechanism, hKey);
  });
}

QRN_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return offeredOperationCall(
      &Profile::signRecover, hSession, {Kind::kSignRecover}, [&](Session& session) {
        const auto data = offeredInput(pData, ulDataLen);
        if (pulSignatureLen == nullptr) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
        return singlePart(session.signRecovery(), data, pSignature, pulSignatureLen);
      });
}

QRN_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey) {
  return offeredCall(&Profile::signRecover, hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
    session.verifyRecoverInit(*pMechanism, hKey);
  });
}

QRN_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                 CK_ULONG_PTR pulDataLen) {
  return offeredOperationCall(
      &Profile::signRecover, hSession, {Kind::kVerifyRecover}, [&](Session& session) {
        const auto signature = offeredInput(pSignature, ulSignatureLen);
        if (pulDataLen == nullptr) P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
        return singlePart(session.verifyRecovery(), signature, pData, pulDataLen);
      });
}

// ---- dual-function updates ------------------------------------------------------
//
// Offered for the sessions of slots whose profile has them (offeredCall).
// Each is the update of two operations of the session, both of which must
// be active; the output is the cipher's, with its length protocol. A retry
// after CKR_BUFFER_TOO_SMALL, or after a length query, hands out the
// cipher's kept output without a second update of either.

namespace {

// The cipher's update of data, whose input (secondTakesOutput: the
// cipher's output of this call, the plaintext of a decryption) the second
// operation takes too.
template <class Cipher, class Second>
CK_RV dualUpdate(Cipher& cipher, Second& second, bool secondTakesOutput,
                 std::span<const uint8_t> data, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // Both are checked before either changes.
  if (!cipher.isActive() || !second.isActive()) P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
  cipher.admit(Step::kUpdate);
  second.admit(Step::kUpdate);
  if (out == nullptr) {
    *outLength = cipher.updateOutputLength(static_cast<CK_ULONG>(data.size()));
    return CKR_OK;
  }
  if (cipher.pendingOutput().isEmpty()) {
    cipher.update(data);
    second.update(secondTakesOutput ? cipher.pendingOutput().get() : data);
  }
  return deliver(cipher, out, outLength);
}

// The work of a dual-function update of the cipher and second kinds.
template <class Work>
CK_RV dualFunction(CK_SESSION_HANDLE hSession, Kind cipher, Kind second, CK_BYTE_PTR in,
                   CK_ULONG inLength, CK_ULONG_PTR outLength, Work&& work) {
  return offeredOperationCall(&Profile::dualFunctionUpdates, hSession, {cipher, second},
                              [&](Session& session) {
                                const auto data = offeredInput(in, inLength);
                                if (outLength == nullptr)
                                  P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
                                return work(session, data);
                              });
}

}  // namespace

QRN_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                       CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG_PTR pulEncryptedPartLen) {
  return dualFunction(hSession, Kind::kEncrypt, Kind::kDigest, pPart, ulPartLen,
                      pulEncryptedPartLen, [&](Session& session, std::span<const uint8_t> data) {
                        return dualUpdate(session.encryption(), session.digest(), false, data,
                                          pEncryptedPart, pulEncryptedPartLen);
                      });
}

QRN_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                       CK_ULONG_PTR pulPartLen) {
  return dualFunction(hSession, Kind::kDecrypt, Kind::kDigest, pEncryptedPart, ulEncryptedPartLen,
                      pulPartLen, [&](Session& session, std::span<const uint8_t> data) {
                        return dualUpdate(session.decryption(), session.digest(), true, data, pPart,
                                          pulPartLen);
                      });
}

QRN_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                     CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG_PTR pulEncryptedPartLen) {
  return dualFunction(hSession, Kind::kEncrypt, Kind::kSign, pPart, ulPartLen, pulEncryptedPartLen,
                      [&](Session& session, std::span<const uint8_t> data) {
                        return dualUpdate(session.encryption(), session.signature(), false, data,
                                          pEncryptedPart, pulEncryptedPartLen);
                      });
}

QRN_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                       CK_ULONG_PTR pulPartLen) {
  return dualFunction(hSession, Kind::kDecrypt, Kind::kVerify, pEncryptedPart, ulEncryptedPartLen,
                      pulPartLen, [&](Session& session, std::span<const uint8_t> data) {
                        return dualUpdate(session.decryption(), session.verification(), true, data,
                                          pPart, pulPartLen);
                      });
}

// Offered where the session's profile keeps secret keys of every kind. The
// object is made beside other calls (a new domain takes seconds), then
// stored by a call that holds the module lock alone (the session may have
// gone meanwhile).
QRN_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey) {
  std::unique_ptr<Object> made;
  const CK_RV generated = offeredCall(&Profile::secretKeys, hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
    if (pTemplate == nullptr && ulCount != 0) P11_THROW(CKR_ARGUMENTS_BAD);
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    checkRepeatedAttributes(pTemplate, ulCount);
    if (phKey == nullptr) P11_THROW(CKR_ARGUMENTS_BAD);
    made = session.generateKeyObject(*pMechanism, attributes);
  });
  if (generated != CKR_OK) return generated;
  return guarded(Clauses::Standard,
                 [&] { *phKey = theWorld().findSession(hSession).storeGenerated(*made); });
}

// Offered where the session's profile derives keys; it stores a key, so it
// runs alone.
QRN_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return offeredCall(
      &Profile::deriveKeys, hSession,
      [&](Session& session) {
        if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
        if (pTemplate == nullptr && ulAttributeCount != 0) P11_THROW(CKR_ARGUMENTS_BAD);
        const AttributeMap attributes = makeAttributeMap(pTemplate, ulAttributeCount);
        checkRepeatedAttributes(pTemplate, ulAttributeCount);
        if (phKey == nullptr) P11_THROW(CKR_ARGUMENTS_BAD);
        *phKey = session.deriveKey(*pMechanism, hBaseKey, attributes);
      },
      Access::Exclusive);
}

// Offered where the session's profile wraps keys. Wrapping reads keys
// beside other calls; unwrapping stores a key, so it runs alone.
QRN_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return offeredCall(&Profile::wrapKeys, hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
    if (pulWrappedKeyLen == nullptr) P11_THROW(CKR_ARGUMENTS_BAD);
    // Wrapped again at every call: a blob is no secret, and none is kept.
    const QRNBuffer wrapped = session.wrapKey(*pMechanism, hWrappingKey, hKey);
    const CK_ULONG length = static_cast<CK_ULONG>(wrapped.getLength());
    if (pWrappedKey != nullptr && *pulWrappedKeyLen < length) {
      *pulWrappedKeyLen = length;
      P11_THROW(CKR_BUFFER_TOO_SMALL);
    }
    if (pWrappedKey != nullptr) std::memcpy(pWrappedKey, wrapped.getValue(), length);
    *pulWrappedKeyLen = length;
  });
}

QRN_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return offeredCall(
      &Profile::wrapKeys, hSession,
      [&](Session& session) {
        if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
        if (pWrappedKey == nullptr && ulWrappedKeyLen != 0) P11_THROW(CKR_ARGUMENTS_BAD);
        if (pTemplate == nullptr && ulAttributeCount != 0) P11_THROW(CKR_ARGUMENTS_BAD);
        const AttributeMap attributes = makeAttributeMap(pTemplate, ulAttributeCount);
        checkRepeatedAttributes(pTemplate, ulAttributeCount);
        if (phKey == nullptr) P11_THROW(CKR_ARGUMENTS_BAD);
        *phKey = session.unwrapKey(*pMechanism, hUnwrappingKey, input(pWrappedKey, ulWrappedKeyLen),
                                   attributes);
      },
      Access::Exclusive);
}

QRN_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (pMechanism == nullptr) return missing(CKR_MECHANISM_INVALID, theSession(hSession));
  if (CK_RV rv = templateRefusal(hSession, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                 &Profile::emptyKeyPairTemplates)) {
    return rv;
  }
  if (CK_RV rv = templateRefusal(hSession, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                 &Profile::emptyKeyPairTemplates)) {
    return rv;
  }
  // The keys are computed beside other calls, then stored by a call that
  // holds the module lock alone (the session may have gone meanwhile).
  AttributeMap publicTemplate;
  AttributeMap privateTemplate;
  QRNKRYKeyPair pair;
  const CK_RV generated = guarded(
      Clauses::LibraryTraced,
      [&] {
        publicTemplate = makeAttributeMap(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        privateTemplate = makeAttributeMap(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        Session& session = theWorld().findSession(hSession);
        checkRepeatedAttributes(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        checkRepeatedAttributes(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        std::lock_guard<CallMutex> lock(session.callLock());
        // Places for both handles, or nothing is generated.
        if (phPublicKey == nullptr || phPrivateKey == nullptr) {
          P11_THROW(missingCode(callProfile(), CKR_FUNCTION_FAILED));
        }
        pair = session.generateKeyPairValues(*pMechanism, publicTemplate, privateTemplate);
      },
      Access::Shared);
  if (generated != CKR_OK) return generated;
  return guarded(Clauses::LibraryTraced, [&] {
    const auto [publicHandle, privateHandle] =
        theWorld().findSession(hSession).storeKeyPair(pair, publicTemplate, privateTemplate);
    *phPublicKey = publicHandle;
    *phPrivateKey = privateHandle;
  });
}

// ---- verification -------------------------------------------------------------
//
// Offered for the sessions of slots whose profile verifies (offeredCall).

QRN_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  return offeredCall(&Profile::verify, hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(missingCode(callProfile(), CKR_MECHANISM_INVALID));
    session.verifyInit(*pMechanism, hKey);
  });
}

QRN_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return offeredOperationCall(&Profile::verify, hSession, {Kind::kVerify}, [&](Session& session) {
    const auto data = offeredInput(pData, ulDataLen);
    const auto signature = offeredInput(pSignature, ulSignatureLen);
    VerificationAlgorithm& verification = session.verification();
    verification.admit(Step::kSinglePart);
    verification.update(data);
    verification.final(signature);
  });
}

QRN_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return offeredOperationCall(&Profile::verify, hSession, {Kind::kVerify}, [&](Session& session) {
    const auto part = offeredInput(pPart, ulPartLen);
    updateOnly(session.verification(), part);
  });
}

QRN_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen) {
  return offeredOperationCall(&Profile::verify, hSession, {Kind::kVerify}, [&](Session& session) {
    const auto signature = offeredInput(pSignature, ulSignatureLen);
    VerificationAlgorithm& verification = session.verification();
    verification.admit(Step::kFinal);
    verification.final(signature);
  });
}

// ---- random numbers ---------------------------------------------------------

QRN_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (pSeed == nullptr && ulSeedLen != 0) return missing(CKR_DATA_INVALID, theSession(hSession));
  if (ulSeedLen == 0) {
    // Nothing to mix: an answer only where the session's profile mixes
    // seeds; the session and its token are checked all the same.
    return guardedResult(
        Clauses::Standard,
        [&] {
          if (!profileOf(theSession(hSession)).seedRandom) return CKR_DATA_INVALID;
          theWorld().findSession(hSession).getSlot().getToken().seedRandom({});
          return CKR_OK;
        },
        Access::Shared);
  }
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer seed = callerBytes(pSeed, ulSeedLen, true);
    session.getSlot().getToken().seedRandom(seed);
  });
}

QRN_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                  CK_ULONG ulRandomLen) {
  if (RandomData == nullptr && ulRandomLen != 0) {
    return missing(CKR_DATA_INVALID, theSession(hSession));
  }
  if (ulRandomLen == 0) {
    // Nothing to generate: an answer only where the session's profile
    // gives one; the session and its token are checked all the same.
    return guardedResult(
        Clauses::Standard,
        [&] {
          if (!profileOf(theSession(hSession)).randomOfLengthZero) return CKR_DATA_INVALID;
          theWorld().findSession(hSession).getSlot().getToken().generateRandom(0);
          return CKR_OK;
        },
        Access::Shared);
  }
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer random = session.getSlot().getToken().generateRandom(ulRandomLen);
    std::memcpy(RandomData, random.getValue(), ulRandomLen);
  });
}

// ---- parallel functions -------------------------------------------------------

QRN_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) {
  return unlessUninitialized(moduleProfile().functionsNotParallel ? CKR_FUNCTION_NOT_PARALLEL
                                                                  : CKR_FUNCTION_NOT_SUPPORTED);
}

QRN_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) {
  return unlessUninitialized(moduleProfile().functionsNotParallel ? CKR_FUNCTION_NOT_PARALLEL
                                                                  : CKR_FUNCTION_NOT_SUPPORTED);
}
