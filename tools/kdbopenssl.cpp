// OpenSSL's failure reasons for the tool's messages (kdbopenssl.h).
#include "kdbopenssl.h"

#include <openssl/err.h>

namespace kdbtool {

std::string opensslCause() {
  const unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    if (const char* reason = ERR_reason_error_string(e)) out = std::string(" (") + reason + ")";
  }
  ERR_clear_error();
  return out;
}

}  // namespace kdbtool
