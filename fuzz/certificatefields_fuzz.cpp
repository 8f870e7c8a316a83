// Feeds arbitrary bytes to the light certificate reader and holds it against
// OpenSSL's full decode: whatever the light reader accepts, the full decode
// must accept too, with the same names, serial number, public key and
// placeholder answer. Everything must run without crashing or reading out
// of bounds.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/qrnexception.h"
#include "keys/qrncertificatefields.h"
#include "keys/qrnx509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QRNBuffer der(data, size);
  const std::optional<QRNCertificateFields> light = QRNCertificateFields::read(der);
  if (!light) return 0;
  try {
    const QRNASNx509Certificate full = QRNASNx509Certificate::decode(der);
    if (!(light->subject == full.getSubjectDER()) || !(light->issuer == full.getIssuerDER()) ||
        !(light->serialNumber == full.getSerialNumberDER()) ||
        !(light->subjectPublicKeyInfo == full.getSubjectPublicKeyInfoDER()) ||
        light->placeholder != full.isPlaceholder()) {
      std::abort();
    }
  } catch (const QRNException&) {
    std::abort();  // the light reader took what the full decode refuses
  }
  return 0;
}
