// The exported Cryptoki 2.0 entry points (the function list, the library
// information and the data exports: pkcs11driverfunctionlist.cpp).
//
// Each entry point checks its own pointer arguments, in a fixed order and
// before any lookup, then calls the driver under the module lock and turns
// whatever is thrown into a CK_RV.
//
// Clients may call from several threads (as CKF_OS_LOCKING_OK allows), and
// concurrent calls behave as some order of single calls. A call that
// changes the world, a slot, a token's login or objects, or a store holds the
// module lock exclusively. The cryptographic calls, random numbers and C_Login
// hold it shared and take the lock of their session, so calls on different
// sessions run at once and calls on one session one after another; what they
// read or change of their token they do under the token's lock
// (taken inside Token), and a key-pair generation computes before it takes the
// module lock exclusively to store its keys. Locks are taken in that order:
// module, session, token.
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/qrntrace.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverprofile.h"
#include "core/pkcs11driverworld.h"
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

template <class Work>
CK_RV guarded(Clauses clauses, Work&& work, Access access = Access::Exclusive) {
  QRNTrace* trace = &QRNTrace::defaultTrace();
  try {
    std::unique_lock<qrnplatform::SharedMutex> exclusive(g_moduleLock, std::defer_lock);
    std::shared_lock<qrnplatform::SharedMutex> shared(g_moduleLock, std::defer_lock);
    if (access == Access::Shared) {
      shared.lock();
    } else {
      exclusive.lock();
    }
    beginCall();
    work();
    return CKR_OK;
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

// A PIN, seed or data buffer from the caller. A null pointer with a length
// is a missing argument.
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

}  // namespace

// ---- general ---------------------------------------------------------------

QRN_EXPORT CK_RV C_Initialize(CK_VOID_PTR) {
  return guarded(Clauses::InitFinalize, [&] { theWorld().initialize(); });
}

QRN_EXPORT CK_RV C_Finalize(CK_VOID_PTR) {
  return guarded(Clauses::InitFinalize, [&] { theWorld().finalize(); });
}

// ---- slots and tokens -------------------------------------------------------

QRN_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                               CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  const CK_RV caught = guarded(Clauses::Standard, [&] {
    const bool presentOnly = tokenPresent != 0;
    const size_t count = presentOnly ? theWorld().presentSlotCount() : theWorld().slotCount();
    if (pSlotList == nullptr) {
      *pulCount = count;
    } else if (*pulCount < count) {
      // The caller learns how much room is needed.
      *pulCount = count;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      // The caller learns how many entries are valid.
      *pulCount = theWorld().fillSlotList(pSlotList, count, presentOnly);
    }
  });
  return caught != CKR_OK ? caught : rv;
}

QRN_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard, [&] { *pInfo = theWorld().findSlot(slotID).getSlotInfo(); });
}

QRN_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard, [&] { *pInfo = theWorld().findSlot(slotID).getTokenInfo(); });
}

QRN_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                    CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_FUNCTION_FAILED;
  CK_RV rv = CKR_OK;
  const CK_RV caught = guarded(Clauses::MechanismList, [&] {
    Token& token = theWorld().findSlot(slotID).getToken();
    const CK_ULONG count = token.getMechanismList(nullptr);
    if (pMechanismList == nullptr || *pulCount < count) {
      rv = pMechanismList == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    } else {
      token.getMechanismList(pMechanismList);
    }
    *pulCount = count;
  });
  return caught != CKR_OK ? caught : rv;
}

QRN_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                    CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard,
                 [&] { *pInfo = theWorld().findSlot(slotID).getToken().getMechanismInfo(type); });
}

QRN_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                             CK_UTF8CHAR_PTR pLabel) {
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
  return guarded(Clauses::Standard, [&] {
    const QRNBuffer pin = pinBytes(pPin, ulPinLen);
    theWorld().findSession(hSession).initPIN(pin);
  });
}

QRN_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return guarded(Clauses::Standard, [&] {
    const QRNBuffer oldPin = pinBytes(pOldPin, ulOldLen);
    const QRNBuffer newPin = pinBytes(pNewPin, ulNewLen);
    theWorld().findSession(hSession).setPIN(oldPin, newPin);
  });
}

// ---- sessions ---------------------------------------------------------------

QRN_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                               CK_SESSION_HANDLE_PTR phSession) {
  if (phSession == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard, [&] { *phSession = theWorld().openSession(slotID, flags); });
}

QRN_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().closeSession(hSession); });
}

QRN_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return guarded(Clauses::Standard, [&] { theWorld().closeAllSessions(slotID); });
}

QRN_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard,
                 [&] { *pInfo = theWorld().findSession(hSession).getSessionInfo(); });
}

QRN_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                         CK_ULONG ulPinLen) {
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer pin = pinBytes(pPin, ulPinLen);
    session.login(userType, pin);
  });
}

QRN_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().findSession(hSession).logout(); });
}

// ---- objects ----------------------------------------------------------------

QRN_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    Session& session = theWorld().findSession(hSession);
    checkRepeatedAttributes(pTemplate, ulCount);
    // A missing place for the handle is refused before anything is stored.
    if (phObject == nullptr) P11_THROW(CKR_FUNCTION_FAILED);
    *phObject = session.createObject(attributes);
  });
}

QRN_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    theWorld().findSession(hSession).copyObject(hObject, attributes);
  });
}

QRN_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return guarded(Clauses::Standard,
                 [&] { theWorld().findSession(hSession).destroyObject(hObject); });
}

QRN_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    theWorld().findSession(hSession).getAttributeValue(hObject, attributes);
  });
}

QRN_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (pTemplate == nullptr || ulCount == 0) return CKR_TEMPLATE_INCOMPLETE;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    Session& session = theWorld().findSession(hSession);
    checkRepeatedAttributes(pTemplate, ulCount);
    session.setAttributeValue(hObject, attributes);
  });
}

QRN_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount) {
  if (pTemplate == nullptr && ulCount != 0) return CKR_TEMPLATE_INCOMPLETE;
  return guarded(Clauses::Standard, [&] {
    const AttributeMap attributes = makeAttributeMap(pTemplate, ulCount);
    theWorld().findSession(hSession).findObjectsInit(attributes);
  });
}

QRN_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (pulObjectCount == nullptr) return CKR_FUNCTION_FAILED;
  return guarded(Clauses::Standard, [&] {
    *pulObjectCount = theWorld().findSession(hSession).findObjects(phObject, ulMaxObjectCount);
  });
}

QRN_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return guarded(Clauses::Standard, [&] { theWorld().findSession(hSession).findObjectsFinal(); });
}

// ---- cryptographic operations ---------------------------------------------

namespace {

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

// C_Encrypt, C_Decrypt, C_Sign, C_Digest.
template <class Operation>
CK_RV singlePart(Operation& operation, std::span<const uint8_t> data, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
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
  if (out == nullptr) {
    *outLength = operation.updateOutputLength(static_cast<CK_ULONG>(data.size()));
    return CKR_OK;
  }
  if (operation.pendingOutput().isEmpty()) operation.update(data);
  return deliver(operation, out, outLength);
}

// C_EncryptFinal, C_DecryptFinal.
template <class Operation>
CK_RV finalWithOutput(Operation& operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  if (out == nullptr) {
    *outLength = operation.finalOutputLength();
    return CKR_OK;
  }
  if (operation.pendingOutput().isEmpty() && operation.isActive()) operation.final();
  return deliver(operation, out, outLength);
}

// C_SignFinal, C_DigestFinal.
template <class Operation>
CK_RV finalResult(Operation& operation, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  if (operation.pendingOutput().isEmpty() && !operation.hasFinishedOutput()) operation.final();
  if (out == nullptr) {
    *outLength = operation.pendingOutput().getLength();
    return CKR_OK;
  }
  return deliver(operation, out, outLength);
}

// onSession for work that answers a return code of its own.
template <class Work>
CK_RV onSessionResult(CK_SESSION_HANDLE hSession, Work&& work) {
  CK_RV rv = CKR_OK;
  const CK_RV caught = onSession(hSession, [&](Session& session) { rv = work(session); });
  return caught != CKR_OK ? caught : rv;
}

}  // namespace

QRN_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  return onSession(hSession, [&](Session& session) { session.encryptInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  if (pData == nullptr || ulDataLen == 0) return CKR_DATA_INVALID;
  if (pulEncryptedDataLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return singlePart(session.encryption(), input(pData, ulDataLen), pEncryptedData,
                      pulEncryptedDataLen);
  });
}

QRN_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  if (pPart == nullptr || ulPartLen == 0) return CKR_DATA_INVALID;
  if (pulEncryptedPartLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return updateWithOutput(session.encryption(), input(pPart, ulPartLen), pEncryptedPart,
                            pulEncryptedPartLen);
  });
}

QRN_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  if (pulLastEncryptedPartLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return finalWithOutput(session.encryption(), pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

QRN_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  return onSession(hSession, [&](Session& session) { session.decryptInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                           CK_ULONG_PTR pulDataLen) {
  if (pEncryptedData == nullptr || ulEncryptedDataLen == 0) return CKR_ENCRYPTED_DATA_INVALID;
  if (pulDataLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return singlePart(session.decryption(), input(pEncryptedData, ulEncryptedDataLen), pData,
                      pulDataLen);
  });
}

QRN_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) {
  if (pEncryptedPart == nullptr || ulEncryptedPartLen == 0) return CKR_ENCRYPTED_DATA_INVALID;
  if (pulPartLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return updateWithOutput(session.decryption(), input(pEncryptedPart, ulEncryptedPartLen), pPart,
                            pulPartLen);
  });
}

QRN_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen) {
  if (pulLastPartLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return finalWithOutput(session.decryption(), pLastPart, pulLastPartLen);
  });
}

QRN_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  return onSession(hSession, [&](Session& session) { session.digestInit(*pMechanism); });
}

QRN_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  if (pData == nullptr || ulDataLen == 0) return CKR_DATA_INVALID;
  if (pulDigestLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return singlePart(session.digest(), input(pData, ulDataLen), pDigest, pulDigestLen);
  });
}

QRN_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  if (pPart == nullptr || ulPartLen == 0) return CKR_DATA_INVALID;
  return onSession(hSession,
                   [&](Session& session) { session.digest().update(input(pPart, ulPartLen)); });
}

QRN_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  if (pulDigestLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return finalResult(session.digest(), pDigest, pulDigestLen);
  });
}

QRN_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  return onSession(hSession, [&](Session& session) { session.signInit(*pMechanism, hKey); });
}

QRN_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  if (pData == nullptr || ulDataLen == 0) return CKR_DATA_INVALID;
  if (pulSignatureLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return singlePart(session.signature(), input(pData, ulDataLen), pSignature, pulSignatureLen);
  });
}

QRN_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  if (pPart == nullptr || ulPartLen == 0) return CKR_DATA_INVALID;
  return onSession(hSession,
                   [&](Session& session) { session.signature().update(input(pPart, ulPartLen)); });
}

QRN_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  if (pulSignatureLen == nullptr) return CKR_FUNCTION_FAILED;
  return onSessionResult(hSession, [&](Session& session) {
    return finalResult(session.signature(), pSignature, pulSignatureLen);
  });
}

QRN_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey) {
  if (pMechanism == nullptr) return CKR_MECHANISM_INVALID;
  if (pPublicKeyTemplate == nullptr || ulPublicKeyAttributeCount == 0 ||
      pPrivateKeyTemplate == nullptr || ulPrivateKeyAttributeCount == 0) {
    return CKR_TEMPLATE_INCOMPLETE;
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
        if (phPublicKey == nullptr || phPrivateKey == nullptr) P11_THROW(CKR_FUNCTION_FAILED);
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
// Offered for the sessions of slots whose profile verifies. For every other
// session these are functions the module does not offer; so is an unknown
// session while no slot verifies, so that such a module answers exactly as
// one without them.

namespace {

template <class Work>
CK_RV verifyCall(CK_SESSION_HANDLE hSession, Work&& work) {
  CK_RV rv = CKR_OK;
  const CK_RV caught = guarded(
      Clauses::Standard,
      [&] {
        const Profile* profile = theWorld().sessionProfile(hSession);
        const bool offered =
            profile != nullptr ? profile->verify : theWorld().anySlotOffers(&Profile::verify);
        if (!offered) {
          rv = CKR_FUNCTION_NOT_SUPPORTED;
          return;
        }
        Session& session = theWorld().findSession(hSession);
        std::lock_guard<CallMutex> lock(session.callLock());
        work(session);
      },
      Access::Shared);
  return caught != CKR_OK ? caught : rv;
}

// The caller's data or signature; null is a missing argument only with a
// length, as for the module's other inputs.
std::span<const uint8_t> verifyInput(const void* data, CK_ULONG length) {
  if (data == nullptr && length != 0) P11_THROW(CKR_FUNCTION_FAILED);
  if (length == 0) return {};
  return input(data, length);
}

}  // namespace

QRN_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  return verifyCall(hSession, [&](Session& session) {
    if (pMechanism == nullptr) P11_THROW(CKR_MECHANISM_INVALID);
    session.verifyInit(*pMechanism, hKey);
  });
}

QRN_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return verifyCall(hSession, [&](Session& session) {
    const auto data = verifyInput(pData, ulDataLen);
    const auto signature = verifyInput(pSignature, ulSignatureLen);
    VerificationAlgorithm& verification = session.verification();
    verification.update(data);
    verification.final(signature);
  });
}

QRN_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return verifyCall(hSession, [&](Session& session) {
    session.verification().update(verifyInput(pPart, ulPartLen));
  });
}

QRN_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen) {
  return verifyCall(hSession, [&](Session& session) {
    session.verification().final(verifyInput(pSignature, ulSignatureLen));
  });
}

// ---- random numbers ---------------------------------------------------------

QRN_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (pSeed == nullptr || ulSeedLen == 0) return CKR_DATA_INVALID;
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer seed = callerBytes(pSeed, ulSeedLen, true);
    session.getSlot().getToken().seedRandom(seed);
  });
}

QRN_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                  CK_ULONG ulRandomLen) {
  if (RandomData == nullptr && ulRandomLen != 0) return CKR_DATA_INVALID;
  if (ulRandomLen == 0) {
    // Nothing to generate: an answer only where the session's profile
    // gives one; the session and its token are checked all the same.
    CK_RV rv = CKR_OK;
    const CK_RV caught = guarded(
        Clauses::Standard,
        [&] {
          const Profile* profile = theWorld().sessionProfile(hSession);
          if (profile == nullptr || !profile->randomOfLengthZero) {
            rv = CKR_DATA_INVALID;
            return;
          }
          theWorld().findSession(hSession).getSlot().getToken().generateRandom(0);
        },
        Access::Shared);
    return caught != CKR_OK ? caught : rv;
  }
  return onSession(hSession, [&](Session& session) {
    const QRNBuffer random = session.getSlot().getToken().generateRandom(ulRandomLen);
    std::memcpy(RandomData, random.getValue(), ulRandomLen);
  });
}
