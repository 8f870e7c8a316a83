/*
 * Carries a Cryptoki return code through the library's exception type and back out. The
 * constructor packs the code into the base's int error field, and getReturnValue() unpacks it for
 * the report, the trace record and whoever catches the exception. throwStandardCode() works the
 * other way round: it turns a library error number into a new driver exception, or returns so that
 * the caller's own handling goes on.
 */
#include "common/pkcs11driverexception.h"

#include <ostream>
#include <sstream>

#include "base/qrnerrors.h"
#include "base/qrntrace.h"
#include "common/pkcs11driverprofile.h"
#include "qrnp11/ckrnames.h"

namespace PKCS11Driver {

QRNString returnCodeName(CK_RV code) {
  const char* name = ckrName(code);
  return name != nullptr ? name : "CKR_VENDOR_DEFINED";
}

PKCS11DriverException::PKCS11DriverException(const char* file, int line, CK_RV rv,
                                             QRNString message)
    // Return codes travel in the base's int error field; every code the
    // driver throws fits in 32 bits.
    : QRNException(file, line, static_cast<int>(static_cast<uint32_t>(rv)), std::move(message)) {}

// The step through uint32_t stops sign extension: 0x80000000 is held as a negative int, and
// widened directly to a 64-bit CK_RV it would come back as 0xFFFFFFFF80000000.
CK_RV PKCS11DriverException::getReturnValue() const {
  return static_cast<CK_RV>(static_cast<uint32_t>(getError()));
}

bool PKCS11DriverException::isKindOf(std::string_view className) const {
  return className == "PKCS11DriverException" || QRNException::isKindOf(className);
}

QRNString PKCS11DriverException::getClassName() const { return "PKCS11DriverException"; }

std::ostream& PKCS11DriverException::display(std::ostream& out) const {
  out << "EXCEPTION  " << getClassName() << "\n"
      << "WHAT       " << returnCodeName(getReturnValue()) << "\n"
      << "WHERE      " << getFile() << " [" << getLine() << "]\n"
      << "WHEN       " << qrn_ctime(getTime());
  if (!getMessage().empty()) out << "WHY        " << getMessage() << "\n";
  out.flush();
  return out;
}

void PKCS11DriverException::traceSummary(int component, QRNTrace* trace) const {
  // Tested first, so that no text is built for a record nobody takes; a null trace is allowed.
  if (trace == nullptr || !trace->isEnabled(QRNTrace::kLevelError)) return;
  std::ostringstream text;
  text << getClassName() << "(" << returnCodeName(getReturnValue()) << "), in " << getFile() << "["
       << getLine() << "]";
  if (!getMessage().empty()) text << ":  " << getMessage();
  trace->write(nullptr, 0, component, QRNTrace::kLevelError, text.str());
}

void throwStandardCode(const QRNException& e, CK_RV dataLengthCode) {
  if (!callProfile().standardOperationErrors) return;
  // A driver exception's error field holds a CK_RV, not a qrnerr number, so it must not reach the
  // switch below.
  if (dynamic_cast<const PKCS11DriverException*>(&e) != nullptr) return;
  CK_RV rv = CKR_OK;
  switch (e.getError()) {
    case qrnerr::kDataLength:
      rv = dataLengthCode;
      break;
    case qrnerr::kDecryptFailed:
      rv = CKR_ENCRYPTED_DATA_INVALID;
      break;
    case qrnerr::kSignatureInvalid:
      rv = CKR_SIGNATURE_INVALID;
      break;
    case qrnerr::kSignatureLength:
      rv = CKR_SIGNATURE_LEN_RANGE;
      break;
    case qrnerr::kBadParameter:
      rv = CKR_MECHANISM_PARAM_INVALID;
      break;
    case qrnerr::kKeySize:
      rv = CKR_KEY_SIZE_RANGE;
      break;
    case qrnerr::kUnsupportedKey:
      rv = CKR_KEY_TYPE_INCONSISTENT;
      break;
    default:
      return;
  }
  // The message is kept, but file and line become those of this throw.
  P11_THROW_MSG(rv, e.getMessage());
}

}  // namespace PKCS11Driver
