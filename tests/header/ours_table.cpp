// Table of our own Cryptoki header.
#include "ck_table.h"

#include <qrnp11/pkcs11.h>

#define QRN_TABLE_GETTER oursTable
#include "ck_table_body.inc"
