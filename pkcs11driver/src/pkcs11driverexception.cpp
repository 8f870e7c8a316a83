/*
 * Carries a Cryptoki return code through the general exception type and turns it into readable
 * text. The constructor packs the code into the base's error field and getReturnValue unpacks it,
 * so the two conversions must stay exact inverses. Both text forms, the multi-line display and the
 * one-line traceSummary, read the code back that way and name it through returnCodeName, which
 * searches a fixed table.
 */
#include "pkcs11driverexception.h"

#include <ostream>
#include <sstream>

#include "qrntrace.h"

namespace {

// One row of the lookup table; name points to a string literal, so rows own nothing and need no
// cleanup.
struct CodeName {
  CK_RV code;
  const char* name;
};

// The Cryptoki 2.0 list, in ascending order.
constexpr CodeName kNames[] = {
    {0x0, "CKR_OK"},
    {0x1, "CKR_CANCEL"},
    {0x2, "CKR_HOST_MEMORY"},
    {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"},
    {0x6, "CKR_FUNCTION_FAILED"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x52, "CKR_FUNCTION_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6a, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xa0, "CKR_PIN_INCORRECT"},
    {0xa1, "CKR_PIN_INVALID"},
    {0xa2, "CKR_PIN_LEN_RANGE"},
    {0xa3, "CKR_PIN_EXPIRED"},
    {0xa4, "CKR_PIN_LOCKED"},
    {0xb0, "CKR_SESSION_CLOSED"},
    {0xb1, "CKR_SESSION_COUNT"},
    {0xb2, "CKR_SESSION_EXCLUSIVE_EXISTS"},
    {0xb3, "CKR_SESSION_HANDLE_INVALID"},
    {0xb4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xb5, "CKR_SESSION_READ_ONLY"},
    {0xb6, "CKR_SESSION_EXISTS"},
    {0xb7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xb8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xc0, "CKR_SIGNATURE_INVALID"},
    {0xc1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xd0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xd1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xe0, "CKR_TOKEN_NOT_PRESENT"},
    {0xe1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xe2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xf0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
    {0xf1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xf2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x140, "CKR_INSERTION_CALLBACK_SET"},
    {0x141, "CKR_INSERTION_CALLBACK_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
};

}  // namespace

// Scans kNames from the start and returns the first match, so the lookup itself does not depend on
// the table's order; 0xa0 gives CKR_PIN_INCORRECT.
QRNString returnCodeName(CK_RV code) {
  for (const CodeName& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  // Reached for any code without a row, not just those in the vendor range: 0x4 ends here too, so
  // this name in a trace does not identify the code.
  return "CKR_VENDOR_DEFINED";
}

// Goes through uint32_t first, so a code with the top bit set keeps its 32 bits as a negative int:
// 0x80000001 is held as -2147483647. Higher bits would be lost.
PKCS11DriverException::PKCS11DriverException(const char* file, int line, CK_RV rv,
                                             QRNString message)
    // Return codes travel in the base's int error field; every code the
    // driver throws fits in 32 bits.
    : QRNException(file, line, static_cast<int>(static_cast<uint32_t>(rv)),
                   std::move(message)) {}

// The step through uint32_t undoes the constructor's cast. Converting the negative int directly
// would extend its sign where CK_RV is 64 bits wide, making 0x80000001 come back as
// 0xffffffff80000001.
CK_RV PKCS11DriverException::getReturnValue() const {
  return static_cast<CK_RV>(static_cast<uint32_t>(getError()));
}

// Names other than this class's own are passed to the base, so a check for a base kind still
// matches.
bool PKCS11DriverException::isKindOf(std::string_view className) const {
  return className == "PKCS11DriverException" || QRNException::isKindOf(className);
}

QRNString PKCS11DriverException::getClassName() const { return "PKCS11DriverException"; }

std::ostream& PKCS11DriverException::display(std::ostream& out) const {
  out << "EXCEPTION  " << getClassName() << "\n"
      << "WHAT       " << returnCodeName(getReturnValue()) << "\n"
      << "WHERE      " << getFile() << " [" << getLine() << "]\n"
      << "WHEN       " << qrn_ctime(getTime());
  // An exception thrown with a code alone has no WHY line.
  if (!getMessage().empty()) out << "WHY        " << getMessage() << "\n";
  out.flush();
  return out;
}

void PKCS11DriverException::traceSummary(int component, QRNTrace* trace) const {
  // A null trace is accepted and ignored, and the level is checked before any text is built, so a
  // disabled trace costs no formatting.
  if (trace == nullptr || !trace->isEnabled(QRNTrace::kLevelError)) return;
  std::ostringstream text;
  text << getClassName() << "(" << returnCodeName(getReturnValue()) << "), in "
       << getFile() << "[" << getLine() << "]";
  if (!getMessage().empty()) text << ":  " << getMessage();
  trace->write(nullptr, 0, component, QRNTrace::kLevelError, text.str());
}
