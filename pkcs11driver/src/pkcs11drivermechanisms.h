// The mechanisms a token with an algorithm factory offers: the announced
// list (in its fixed order) and the information record of every known
// mechanism. CKM_RSA_X_509 has a record but is not announced.
#ifndef QRN_PKCS11DRIVER_MECHANISMS_H
#define QRN_PKCS11DRIVER_MECHANISMS_H

#include <optional>
#include <span>

#include "qrnp11/pkcs11.h"

std::span<const CK_MECHANISM_TYPE> announcedMechanisms();
// The record of a known mechanism; nothing for an unknown one.
std::optional<CK_MECHANISM_INFO> mechanismInfo(CK_MECHANISM_TYPE type);

#endif
