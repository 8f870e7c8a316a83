// Table of the system's p11-kit Cryptoki header, in its default
// compatibility mode, which spells types and members as the standard does.
#include <p11-kit/pkcs11.h>

#include "ck_table.h"

namespace {

const ckheader::Constant kReturnCodes[] = {
#define QRN_CONSTANT(name) {#name, static_cast<unsigned long>(name), true},
#define QRN_MISSING_CONSTANT(name) {#name, 0, false},
#include "ck_return_codes.inc"
#undef QRN_CONSTANT
#undef QRN_MISSING_CONSTANT
};

}  // namespace

#define QRN_TABLE_GETTER p11kitTable
#include "ck_table_body.inc"
