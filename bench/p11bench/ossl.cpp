/*
 * Turns OpenSSL failures into exceptions: ossl() tests a result and osslFail() adds the queued
 * reason.
 */
#include "ossl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string>

#include "errors.h"

namespace p11bench {

[[noreturn]] void osslFail(const char* what) {
  char buf[256] = "no OpenSSL error queued";
  if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  // Drops the remaining entries so that a later failure does not report them.
  ERR_clear_error();
  throw BenchError(std::string(what) + ": " + buf);
}

void ossl(int ok, const char* what) {
  if (ok <= 0) osslFail(what);
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  ossl(RAND_bytes(b.data(), static_cast<int>(n)), "RAND_bytes");
  return b;
}

}  // namespace p11bench
