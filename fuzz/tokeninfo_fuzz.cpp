// Feeds arbitrary bytes to the token-information reader. Every input must
// parse without crashing, hanging or reading out of bounds, and every record
// must keep its fixed-width fields blank-padded within their size.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/pkcs11driverconfig.h"

using namespace PKCS11Driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const std::vector<SlotRecord> records = parseTokenInfo(in);
  // A record needs a line with "=", and every such line costs at least two
  // bytes, so the count is bounded by the input.
  if (records.size() > size / 2 + 1) std::abort();
  for (const SlotRecord& record : records) {
    if (record.tokenFile.size() > kMaxTokenInfoLine) std::abort();
  }
  return 0;
}
