// Table of our own Cryptoki header and of our return-code names.
#include <qrnp11/ckrnames.h>
#include <qrnp11/pkcs11.h>

#include <array>
#include <cstddef>
#include <iterator>

#include "ck_table.h"

#define QRN_HAS_EDDSA_PARAMS 1

namespace {

const auto kReturnCodes = [] {
  std::array<ckheader::Constant, std::size(qrnp11::kCkrNames)> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = {qrnp11::kCkrNames[i].name, qrnp11::kCkrNames[i].rv, true};
  }
  return codes;
}();

}  // namespace

#define QRN_TABLE_GETTER oursTable
#include "ck_table_body.inc"
