#include "pkcs11driversession.h"

#include "pkcs11driverexception.h"
#include "pkcs11driverhandlegenerator.h"
#include "pkcs11driverslot.h"

namespace {
// The insertion-callback request of the 2.0 session flags.
constexpr CK_FLAGS kInsertionCallbackFlag = CKF_INSERTION_CALLBACK;
}  // namespace

Session::Session(Slot& slot, CK_FLAGS flags)
    : handle_(static_cast<CK_SESSION_HANDLE>(sessionHandleGenerator().next())), slot_(slot) {
  if ((flags & CKF_SERIAL_SESSION) == 0) P11_THROW(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if ((flags & kInsertionCallbackFlag) != 0) P11_THROW(CKR_INSERTION_CALLBACK_NOT_SUPPORTED);
  info_.slotID = slot.getId();
  info_.flags = flags;
  info_.ulDeviceError = 0;
  const CK_TOKEN_INFO tokenInfo = slot.getTokenInfo();
  if (tokenInfo.ulMaxSessionCount != 0 &&
      tokenInfo.ulSessionCount >= tokenInfo.ulMaxSessionCount) {
    P11_THROW(CKR_SESSION_COUNT);
  }
  if (isReadWrite() && tokenInfo.ulMaxRwSessionCount != 0 &&
      tokenInfo.ulRwSessionCount >= tokenInfo.ulMaxRwSessionCount) {
    P11_THROW(CKR_SESSION_COUNT);
  }
  slot.registerSession(handle_, isReadWrite());
}

Session::~Session() {
  // unregisterSession throws for an unknown handle, and an exception that leaves a destructor ends
  // the process.
  try {
    slot_.unregisterSession(handle_);
  } catch (...) {
    // A session that was never registered has nothing to undo.
  }
}

CK_STATE Session::getState() {
  switch (slot_.token().getLoginState()) {
    case LoginState::None:
      return isReadWrite() ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    case LoginState::User:
      return isReadWrite() ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    case LoginState::SecurityOfficer:
      return CKS_RW_SO_FUNCTIONS;
  }
  // Reached only for a login state outside the three cases; it falls back to the state with the
  // fewest rights.
  return CKS_RO_PUBLIC_SESSION;
}

CK_SESSION_INFO Session::getSessionInfo() {
  CK_SESSION_INFO info = info_;
  // The state is worked out for each call because a login or logout through another session of the
  // slot changes it too; info_ itself is not updated.
  info.state = getState();
  return info;
}

void Session::login(CK_USER_TYPE userType, const QRNBuffer& pin) { slot_.login(userType, pin); }

void Session::logout() {
  slot_.token().logout();
}

void Session::initPIN(const QRNBuffer& pin) {
  // A logged-in normal user is refused as well, with the same code as when nobody is logged in.
  if (slot_.token().getLoginState() != LoginState::SecurityOfficer) {
    P11_THROW(CKR_USER_NOT_LOGGED_IN);
  }
  slot_.token().initPIN(pin);
}

void Session::setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin) {
  const CK_STATE state = getState();
  if (state != CKS_RW_USER_FUNCTIONS && state != CKS_RW_SO_FUNCTIONS) {
    P11_THROW(CKR_SESSION_READ_ONLY);
  }
  slot_.token().setPIN(oldPin, newPin);
}

void Session::checkOperationAccess() {
  if (!slot_.token().isPresent()) P11_THROW(CKR_DEVICE_REMOVED);
}
