// Slot: one slot of the module. It holds its slot information, its token
// (by value) and a register of the sessions opened on it (handle -> read-
// write), and adds the session-dependent checks in front of the token for
// C_InitToken and C_Login. Slots are neither copied nor moved.
#ifndef QRN_PKCS11DRIVER_SLOT_H
#define QRN_PKCS11DRIVER_SLOT_H

#include <map>

#include "core/pkcs11drivertoken.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class Session;

class Slot {
 public:
  Slot(CK_SLOT_ID id, const QRNString& tokenFile, const QRNKRYAlgorithmFactory* factory,
       const CK_SLOT_INFO& slotInfo, const CK_TOKEN_INFO& tokenInfo, bool writeThrough,
       const Profile& profile = classicProfile(), bool keyCache = false);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CK_SLOT_ID getId() const { return id_; }
  // The configured record, with CKF_TOKEN_PRESENT added while the token is
  // present. Never fails for an absent token.
  CK_SLOT_INFO getSlotInfo();
  // The token's record with the session counts of this slot.
  CK_TOKEN_INFO getTokenInfo();
  // CKR_SESSION_EXISTS while any session of the slot is open.
  void initToken(const QRNBuffer& soPin, const QRNString& label);
  // CKR_SESSION_READ_ONLY_EXISTS for a security-officer login while a
  // read-only session of the slot exists.
  LoginState login(CK_USER_TYPE userType, const QRNBuffer& pin);

  void registerSession(CK_SESSION_HANDLE handle, bool readWrite);
  bool hasSessions() const { return !sessions_.empty(); }
  // QRNException qrnerr::kFailed when the handle is not registered.
  void unregisterSession(CK_SESSION_HANDLE handle);

  bool isPresent() { return token_.isPresent(); }
  Token& getToken() { return token_; }
  const Profile& getProfile() const { return token_.getProfile(); }

 private:
  CK_SLOT_ID id_;
  Token token_;
  std::map<CK_SESSION_HANDLE, bool> sessions_;
  CK_SLOT_INFO slotInfo_;
};

}  // namespace PKCS11Driver

#endif
