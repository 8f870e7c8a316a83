// The module's identity: the function list (C_GetFunctionList), the library
// information (C_GetInfo), the two data exports, and the functions the
// module does not offer. The other entry points the list names are
// pkcs11driver.cpp's.
#include <cstddef>
#include <cstring>

#include "entry/pkcs11driverentry.h"
#include "entry/pkcs11driverexport.h"
#include "qrnp11/pkcs11.h"

using namespace PKCS11Driver;

QRN_EXPORT const char qrnp11d_Copyright[] =
    "VIRARA PKCS11 Driver - Cryptoki 2.0 software token module\n"
    "Copyright (c) 2026 TRV Mavro. All rights reserved.\n"
    "This module is provided under the terms of its licence agreement.\n"
    "Cryptography by OpenSSL (https://www.openssl.org/) and\n"
    "Nettle (https://www.lysator.liu.se/~nisse/nettle/).\n"
    "Use, copying and distribution outside the agreement are not permitted.\n";

QRN_EXPORT const char qrnp11d_SCCSInfo[] =
    "@(#)CompanyName:      TRV Mavro\n"
    "@(#)LegalTrademarks:  VIRARA\n"
    "@(#)FileDescription:  VIRARA PKCS11 Driver\n"
    "@(#)FileVersion:      1.0\n"
    "@(#)InternalName:     qrnp11d\n"
    "@(#)LegalCopyright:   Copyright (c) 2026 TRV Mavro.\n"
    "@(#)                  All rights reserved.\n"
    "@(#)OriginalFilename: libqrnp11d.so\n"
    "@(#)ProductName:      VIRARA PKCS11 Driver\n"
    "@(#)ProductVersion:   1.0\n";

// ---- functions this module does not offer ----------------------------------

#define QRN_NOT_SUPPORTED(name, args) \
  QRN_EXPORT CK_RV name args { return unlessUninitialized(CKR_FUNCTION_NOT_SUPPORTED); }

QRN_NOT_SUPPORTED(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
QRN_NOT_SUPPORTED(C_SetOperationState,
                  (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))

namespace {

const CK_INFO kInfo = [] {
  CK_INFO info{};
  info.cryptokiVersion = {2, 0};
  std::memcpy(info.manufacturerID, "TRV Mavro                       ", 32);
  info.flags = 0;
  std::memcpy(info.libraryDescription, "VIRARA PKCS11 Driver            ", 32);
  info.libraryVersion = {1, 0};
  return info;
}();

CK_RV waitForSlotEventNotSupported(CK_FLAGS, CK_SLOT_ID*, CK_VOID_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// The 2.0 list, followed by one more pointer where 2.x clients look for
// C_WaitForSlotEvent, so that such a read finds a function and not whatever
// lies behind the list.
// Packed as the header packs the list (1 byte on Windows), so that the
// pointer follows the list's last byte.
#if defined(_WIN32)
#pragma pack(push, 1)
#endif
struct ExtendedFunctionList {
  CK_FUNCTION_LIST list;
  CK_RV (*waitForSlotEvent)(CK_FLAGS, CK_SLOT_ID*, CK_VOID_PTR);
};
#if defined(_WIN32)
#pragma pack(pop)
#endif

#define QRNP11_POINTER(name, args) name,
ExtendedFunctionList g_functionList = {
    {{2, 0}, QRNP11_FUNCTIONS(QRNP11_POINTER)},
    waitForSlotEventNotSupported,
};
#undef QRNP11_POINTER
static_assert(offsetof(ExtendedFunctionList, waitForSlotEvent) == sizeof(CK_FUNCTION_LIST));

}  // namespace

QRN_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return missingModuleArgument(CKR_FUNCTION_FAILED);
  const CK_RV rv = unlessUninitialized(CKR_OK);
  if (rv == CKR_OK) *pInfo = kInfo;
  return rv;
}

// Callable before C_Initialize, as every client's first call.
QRN_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return missingModuleArgument(CKR_FUNCTION_FAILED);
  *ppFunctionList = &g_functionList.list;
  return CKR_OK;
}
