// What the entry points of pkcs11driverfunctionlist.cpp share with those of
// pkcs11driver.cpp, which holds the module lock: the answers that depend on
// whether the module is initialized.
#ifndef QRN_PKCS11DRIVER_ENTRY_H
#define QRN_PKCS11DRIVER_ENTRY_H

#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

// CKR_CRYPTOKI_NOT_INITIALIZED where the module profile refuses calls
// outside C_Initialize ... C_Finalize and the module is not initialized;
// otherwise answer.
CK_RV unlessUninitialized(CK_RV answer);

// The answer to a null pointer in a call that concerns no slot:
// CKR_ARGUMENTS_BAD where the module profile says so, otherwise
// classicCode (CKR_CRYPTOKI_NOT_INITIALIZED first, as above). Callable
// before C_Initialize.
CK_RV missingModuleArgument(CK_RV classicCode);

}  // namespace PKCS11Driver

#endif
