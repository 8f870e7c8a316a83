// PEM import sources: any number of blocks, each a certificate
// (CERTIFICATE, X509 CERTIFICATE, TRUSTED CERTIFICATE without OpenSSL's
// trust settings) or a private key (PRIVATE KEY, ENCRYPTED PRIVATE KEY,
// RSA/EC/DSA PRIVATE KEY, also legacy-encrypted); "… PARAMETERS" blocks are
// skipped, any other block is a Failure. All encrypted keys are charged to
// the KdfBudget before the first one is decrypted.
#ifndef QRN_TOOLS_KDBPEM_H
#define QRN_TOOLS_KDBPEM_H

#include <cstdint>
#include <span>
#include <string>

#include "kdbkdfbudget.h"
#include "kdbsecrets.h"
#include "kdbsources.h"

namespace kdbtool {

// Adds the blocks of bytes, a PEM file, to batch; Failure naming source.
void parsePem(std::span<const uint8_t> bytes, const std::string& source, SourcePassword& password,
              KdfBudget& budget, Batch& batch);

}  // namespace kdbtool

#endif
