// PKCS#12 import sources: every private key and X.509 certificate of the
// file, also in nested bags, with their friendly names.
//
// A MAC proves the password first (a file without password, or with an
// empty one, opens without asking). Every key derivation (MAC, certificate
// and key encryption) is charged to the source's KdfBudget before it runs.
// Decoding and decryption run in the module's OpenSSL context.
#ifndef QRN_TOOLS_KDBPKCS12_H
#define QRN_TOOLS_KDBPKCS12_H

#include <cstdint>
#include <span>
#include <string>

#include "kdbkdfbudget.h"
#include "kdbsecrets.h"
#include "kdbsources.h"

namespace kdbtool {

// Adds the keys and certificates of bytes to batch and returns true, or
// returns false when bytes are not one PKCS#12 file. Failure, naming
// source, when the file cannot be read, the password is wrong, or a key
// derivation exceeds the budget.
bool readPkcs12(std::span<const uint8_t> bytes, const std::string& source, SourcePassword& password,
                KdfBudget& budget, Batch& batch);

}  // namespace kdbtool

#endif
