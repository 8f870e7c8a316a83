// Algorithm factories and the key utilities of the library.
#ifndef QRN_CRYPTOLIB_QRNKRYUTILITY_H
#define QRN_CRYPTOLIB_QRNKRYUTILITY_H

#include <cstddef>
#include <memory>

#include "qrnbuffer.h"

// Makes the library algorithms for the module's mechanisms. A token keeps its
// own clone; the factory itself holds no per-operation state.
class QRNKRYAlgorithmFactory {
 public:
  virtual ~QRNKRYAlgorithmFactory() = default;
  virtual std::unique_ptr<QRNKRYAlgorithmFactory> clone() const;
  // True for a factory limited to FIPS-approved algorithms.
  virtual bool isFIPS() const { return false; }
};

namespace QRNKRYUtility {

// The process-wide default factories; callers clone them to keep one.
const QRNKRYAlgorithmFactory& getDefaultNonFIPSAlgorithmFactory();
const QRNKRYAlgorithmFactory& getDefaultAlgorithmFactory();

// length bytes from OpenSSL's generator (private library context). A seed,
// when given, is mixed into the generation as additional input; it adds to
// the generator's own entropy and never makes the output repeatable. Throws
// QRNKRYException kFailed when the generator fails.
QRNBuffer generateRandomData(size_t length, const QRNBuffer* seed,
                             const QRNKRYAlgorithmFactory* factory);

// SHA-1 of the bytes (20 bytes).
QRNBuffer digestData_SHA1(const void* data, size_t length);

}  // namespace QRNKRYUtility

#endif
