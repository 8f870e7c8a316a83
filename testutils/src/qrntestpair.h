// A fresh EC P-256 key pair as a key database stores one: for tests and
// fuzzers that need a valid key item without a file.
#ifndef QRN_TESTUTILS_QRNTESTPAIR_H
#define QRN_TESTUTILS_QRNTESTPAIR_H

#include <cstdlib>

#include "base/qrnbuffer.h"

// The DER an OpenSSL i2d function writes: encode(nullptr) gives the length,
// encode(&p) writes at p. Aborts when it fails.
template <class F>
QRNBuffer qrnDerOf(F&& encode) {
  const int length = encode(nullptr);
  if (length <= 0) std::abort();
  QRNBuffer out(static_cast<size_t>(length));
  unsigned char* p = out.getValue();
  encode(&p);
  return out;
}

struct QRNTestPair {
  QRNBuffer subjectPublicKeyInfo;  // DER
  QRNBuffer privateKeyInfo;        // DER PKCS#8, a sensitive buffer
  QRNBuffer placeholder;           // a placeholder certificate signed by the pair
};

// Generated with the module's library context; aborts when OpenSSL cannot.
QRNTestPair makeTestPair();

#endif
