#include "core/pkcs11driverslot.h"

#include <algorithm>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"

namespace PKCS11Driver {

Slot::Slot(CK_SLOT_ID id, const QRNString& tokenFile, const QRNKRYAlgorithmFactory* factory,
           const CK_SLOT_INFO& slotInfo, const CK_TOKEN_INFO& tokenInfo, bool writeThrough,
           const Profile& profile, bool keyCache)
    : id_(id),
      token_(tokenFile, factory, tokenInfo, writeThrough, profile, keyCache),
      slotInfo_(slotInfo) {}

Slot::~Slot() = default;

CK_SLOT_INFO Slot::getSlotInfo() {
  CK_SLOT_INFO info = slotInfo_;
  if (token_.isPresent()) info.flags |= CKF_TOKEN_PRESENT;
  return info;
}

CK_TOKEN_INFO Slot::getTokenInfo() {
  CK_TOKEN_INFO info = token_.getTokenInfo();
  info.ulSessionCount = sessions_.size();
  info.ulRwSessionCount = static_cast<CK_ULONG>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return s.second; }));
  return info;
}

void Slot::initToken(const QRNBuffer& soPin, const QRNString& label) {
  if (!sessions_.empty()) P11_THROW(CKR_SESSION_EXISTS);
  token_.initToken(soPin, label);
}

LoginState Slot::login(CK_USER_TYPE userType, const QRNBuffer& pin) {
  if (userType == CKU_SO &&
      std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s.second; })) {
    P11_THROW(CKR_SESSION_READ_ONLY_EXISTS);
  }
  return token_.login(userType, pin);
}

void Slot::registerSession(CK_SESSION_HANDLE handle, bool readWrite) {
  sessions_[handle] = readWrite;
}

void Slot::unregisterSession(CK_SESSION_HANDLE handle) {
  if (sessions_.erase(handle) == 0) QRN_THROW(QRNException, qrnerr::kFailed, "");
}

}  // namespace PKCS11Driver
