// Table of our own Cryptoki header.
#include <qrnp11/pkcs11.h>

#include "ck_table.h"

#define QRN_TABLE_GETTER oursTable
#include "ck_table_body.inc"
