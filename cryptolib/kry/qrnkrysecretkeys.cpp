// Secret key values: new ones, and the check values that name them.
#include <openssl/evp.h>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnlibctx.h"
#include "base/qrnosslptr.h"
#include "kry/qrnkryutility.h"

namespace QRNKRYUtility {

QRNBuffer generateSecretKeyValue(size_t length, bool desParity) {
  QRNBuffer value = generateRandomData(length, nullptr, nullptr);
  value.setSensitiveData();
  if (desParity) {
    uint8_t* bytes = value.getValue();
    for (size_t i = 0; i < value.getLength(); ++i) {
      // The low bit makes the count of set bits odd.
      const uint8_t high = bytes[i] & 0xFE;
      bytes[i] = static_cast<uint8_t>(high | (__builtin_popcount(high) % 2 == 0 ? 1 : 0));
    }
  }
  return value;
}

QRNBuffer secretKeyCheckValue(bool aes, const QRNBuffer& key) {
  const char* name = nullptr;
  QRNBuffer cipherKey;
  cipherKey.setSensitiveData();
  cipherKey.append(key);
  if (aes) {
    if (key.getLength() == 16) name = "AES-128-ECB";
    if (key.getLength() == 24) name = "AES-192-ECB";
    if (key.getLength() == 32) name = "AES-256-ECB";
  } else if (key.getLength() == 8) {
    name = "DES-ECB";
  } else if (key.getLength() == 16 || key.getLength() == 24) {
    name = "DES-EDE3-ECB";
    // Two-key triple DES: K1 K2 K1.
    if (key.getLength() == 16) cipherKey.append(key.getValue(), 8);
  }
  if (name == nullptr) QRN_THROW(QRNKRYException, qrnerr::kBadParameter, "key length");
  const qrnossl::CipherPtr cipher(EVP_CIPHER_fetch(qrnLibCtx(), name, nullptr));
  const qrnossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const uint8_t zeros[16] = {};
  uint8_t block[32];
  int length = 0;
  const int blockSize = aes ? 16 : 8;
  const bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx.get(), cipher.get(), cipherKey.getValue(), nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), block, &length, zeros, blockSize) == 1 && length == blockSize;
  if (!ok) QRN_THROW(QRNKRYException, qrnerr::kFailed, "check value");
  return QRNBuffer(block, 3);
}

}  // namespace QRNKRYUtility
