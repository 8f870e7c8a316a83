// Session: what C_OpenSession creates. It carries its handle, the flags it
// was opened with and its slot; its CK_STATE is worked out from the token's
// login state (shared by all sessions of the slot) and its read-write flag.
// The constructor makes every check of session opening and registers the
// session with its slot; the destructor unregisters it.
#ifndef QRN_PKCS11DRIVER_SESSION_H
#define QRN_PKCS11DRIVER_SESSION_H

#include <vector>

#include "qrnbuffer.h"
#include "qrnp11/pkcs11.h"

class Slot;

class Session {
 public:
  // Draws the handle first, so a refused session still uses one up.
  Session(Slot& slot, CK_FLAGS flags);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CK_SESSION_HANDLE getHandle() const { return handle_; }
  CK_SLOT_ID getSlotId() const { return info_.slotID; }
  bool isReadWrite() const { return (info_.flags & CKF_RW_SESSION) != 0; }
  Slot& getSlot() { return slot_; }

  CK_STATE getState();
  CK_SESSION_INFO getSessionInfo();

  void login(CK_USER_TYPE userType, const QRNBuffer& pin);
  void logout();
  void initPIN(const QRNBuffer& pin);
  void setPIN(const QRNBuffer& oldPin, const QRNBuffer& newPin);

  // The way of the update and final calls to the running operations:
  // CKR_DEVICE_REMOVED when the token has gone.
  void checkOperationAccess();

 private:
  CK_SESSION_HANDLE handle_;
  CK_SESSION_INFO info_{};
  Slot& slot_;
};

#endif
