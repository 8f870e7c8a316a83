// The certificate builder: self-signed placeholder certificates.
//
// A key database keeps private keys only together with a certificate. A key
// pair that has none is stored under a placeholder: an X.509 v3 certificate
// with serial number 0, issuer = subject, and a validity that starts and ends
// at the epoch (1970-01-01 00:00:00 UTC) — the mark by which the loader
// recognises it. It is signed with the pair's own private key, with SHA-1 and
// the algorithm of the key (RSA, DSA or ECDSA; an Ed25519 or Ed448 key signs
// without a digest), so that it is a well-formed, verifiable certificate; a
// DH key, which cannot sign, has it signed with a throwaway key.
#ifndef QRN_CRYPTOLIB_QRNASNBUILDER_H
#define QRN_CRYPTOLIB_QRNASNBUILDER_H

#include "base/qrnbuffer.h"

namespace qrnasnbuilder {

// subject: DER Name (empty or not a name: the empty name);
// subjectPublicKeyInfo: DER SubjectPublicKeyInfo (empty: the private key's
// public half); privateKeyInfo: DER PKCS#8 PrivateKeyInfo of the same pair
// (empty for a public key alone: the placeholder is then signed with a
// throwaway key and does not verify, as for a DH key). Returns the DER certificate. Throws
// QRNASNException (undecodable key) or QRNKRYException (signing failed).
QRNBuffer buildPlaceholderCertificate(const QRNBuffer& subject,
                                      const QRNBuffer& subjectPublicKeyInfo,
                                      const QRNBuffer& privateKeyInfo);

}  // namespace qrnasnbuilder

#endif
