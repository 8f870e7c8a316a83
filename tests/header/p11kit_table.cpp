// Table of the system's p11-kit Cryptoki header, in its default
// compatibility mode, which spells types and members as the standard does.
#include <p11-kit/pkcs11.h>

#include "ck_table.h"

#define QRN_TABLE_GETTER p11kitTable
#include "ck_table_body.inc"
