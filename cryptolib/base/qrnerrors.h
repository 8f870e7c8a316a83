// Error numbers of the library's exceptions (QRNException::getError).
#ifndef QRN_CRYPTOLIB_QRNERRORS_H
#define QRN_CRYPTOLIB_QRNERRORS_H

namespace qrnerr {
// A failed operation of the library or of its caller: file cannot be opened,
// internal state refused, duplicate entry.
inline constexpr int kFailed = 571002;
// A process-wide singleton constructed twice.
inline constexpr int kCannotConstruct = 571014;
// A key or algorithm kind the operation does not know.
inline constexpr int kUnsupportedKey = 572007;
// A key, modulus, prime or curve size the algorithm cannot use or generate.
inline constexpr int kKeySize = 572008;
// An algorithm parameter that does not fit (IV length, curve parameters that
// are not a named curve).
inline constexpr int kBadParameter = 572009;
// Input the operation cannot take: too long for the key, not a whole number
// of cipher blocks, ciphertext not the modulus length.
inline constexpr int kDataLength = 572010;
// Ciphertext that does not decrypt: bad padding.
inline constexpr int kDecryptFailed = 572011;
// A signature that does not verify.
inline constexpr int kSignatureInvalid = 572012;
// A signature whose length no signature of the key has.
inline constexpr int kSignatureLength = 572013;
// DER that does not decode as the structure asked for.
inline constexpr int kAsnDecode = 573001;
// A value that cannot be DER-encoded.
inline constexpr int kAsnEncode = 573002;
// A key database that is missing, unreadable, truncated, corrupted or not a
// key database at all.
inline constexpr int kDataStoreUnusable = 574006;
// A key database that refuses the password.
inline constexpr int kWrongPassword = 574016;
}  // namespace qrnerr

#endif
