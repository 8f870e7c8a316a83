// Internal to the library: the big-endian integers of the key database's
// byte formats (the file and the items' attributes fields).
#ifndef QRN_CRYPTOLIB_QRNBIGENDIAN_H
#define QRN_CRYPTOLIB_QRNBIGENDIAN_H

#include <cstdint>

#include "base/qrnbuffer.h"

namespace qrnbe {

inline void putU32(QRNBuffer& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out.append(b, sizeof b);
}

// Four bytes at p.
inline uint32_t readU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace qrnbe

#endif
