// PKCS11DriverException: a failure the driver detects itself, carrying the
// CK_RV that the entry point returns. It is a QRNException, so code that
// catches library failures catches it too; the entry points catch it first.
#ifndef QRN_PKCS11DRIVER_EXCEPTION_H
#define QRN_PKCS11DRIVER_EXCEPTION_H

#include "base/qrnexception.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class PKCS11DriverException : public QRNException {
 public:
  PKCS11DriverException(const char* file, int line, CK_RV rv, QRNString message = {});

  bool isKindOf(std::string_view className) const override;
  QRNString getClassName() const override;
  // Report with the return code's name in the WHAT line.
  std::ostream& display(std::ostream& out) const override;
  // "PKCS11DriverException(CKR_x), in file[line]" and ":  message" if any.
  void traceSummary(int component, QRNTrace* trace) const override;

  CK_RV getReturnValue() const;
};

// The standard name of a Cryptoki 2.0 return code, "CKR_VENDOR_DEFINED" for
// every value the 2.0 list does not name.
QRNString returnCodeName(CK_RV code);

// A library failure of a cryptographic operation answered with its standard
// return code, where the call's profile answers so
// (Profile::standardOperationErrors): throws the driver exception of that
// code. Returns, for the caller to rethrow, for a driver exception, for a
// failure without a standard code and under the classic profile.
// dataLengthCode is the answer to input of a length the operation cannot
// take (CKR_ENCRYPTED_DATA_LEN_RANGE for decryption).
void throwStandardCode(const QRNException& e, CK_RV dataLengthCode = CKR_DATA_LEN_RANGE);

// Component number of the driver's trace records.
inline constexpr int kDriverTraceComponent = 0x200;

#define P11_THROW(rv) throw ::PKCS11Driver::PKCS11DriverException(__FILE__, __LINE__, (rv))
#define P11_THROW_MSG(rv, msg) \
  throw ::PKCS11Driver::PKCS11DriverException(__FILE__, __LINE__, (rv), (msg))

}  // namespace PKCS11Driver

#endif
