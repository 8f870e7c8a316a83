// PKCS11DriverWorld: the one process-wide object behind the entry points.
// It owns the slots (built from the configuration by initialize, destroyed
// by finalize) and the sessions, and answers the lookups by session handle
// and slot identifier. Not thread-safe by itself: the entry points call it
// under the module's lock.
#ifndef QRN_PKCS11DRIVER_WORLD_H
#define QRN_PKCS11DRIVER_WORLD_H

#include <map>
#include <memory>
#include <vector>

#include "core/pkcs11driversession.h"
#include "core/pkcs11driverslot.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

class PKCS11DriverWorld {
 public:
  // QRNException qrnerr::kCannotConstruct when a world was constructed before in this process.
  PKCS11DriverWorld();
  ~PKCS11DriverWorld();
  PKCS11DriverWorld(const PKCS11DriverWorld&) = delete;
  PKCS11DriverWorld& operator=(const PKCS11DriverWorld&) = delete;

  // Builds the slots from the configuration; does nothing when slots exist.
  // Each slot gets a new identifier, or where the module profile keeps
  // them (stableSlotIds) the identifier its place in the configuration got
  // before.
  void initialize();
  // Closes every session and destroys every slot.
  void finalize();

  // The lookups make the slot's profile the call's (setCallProfile).
  Session& findSession(CK_SESSION_HANDLE handle);
  Slot& findSlot(CK_SLOT_ID id);
  // The profile of a session's slot, null for an unknown handle; throws
  // nothing and traces nothing.
  const Profile* sessionProfile(CK_SESSION_HANDLE handle) const;
  // The profile of a slot, null for an unknown identifier; throws nothing
  // and traces nothing.
  const Profile* slotProfile(CK_SLOT_ID id) const;
  // Whether the profile of some slot has the feature.
  bool anySlotOffers(bool Profile::*feature) const;
  Slot& slotOfSession(CK_SESSION_HANDLE handle);

  CK_SESSION_HANDLE openSession(CK_SLOT_ID id, CK_FLAGS flags);
  void closeSession(CK_SESSION_HANDLE handle);
  // Closes the sessions of the slot; an unknown identifier closes nothing
  // (CKR_SLOT_ID_INVALID where the module profile says so).
  // Where the slot's profile says so, closing a slot's last session (by
  // either) logs its user out.
  void closeAllSessions(CK_SLOT_ID id);

  size_t slotCount() const;
  size_t presentSlotCount();
  // Writes at most capacity identifiers in ascending order; returns the
  // number written.
  size_t fillSlotList(CK_SLOT_ID* list, size_t capacity, bool presentOnly);

  bool isInitialized() const { return !state_->slots.empty(); }

  // Session objects, whose store every slot shares, as the tokens' key
  // caches must learn of them: the session objects of the handles were
  // changed, destroyed or given new handles, and every token drops what it
  // kept for them. Throws nothing.
  void forgetKeptKeys(const std::vector<CK_OBJECT_HANDLE>& handles) noexcept;
  // After a logout: every private session object gets a new handle (the
  // old ones are forgotten, as above).
  void renewPrivateSessionHandles();

 private:
  struct State {
    std::map<CK_SLOT_ID, std::unique_ptr<Slot>> slots;
    std::map<CK_SESSION_HANDLE, std::unique_ptr<Session>> sessions;
  };
  void addSlot(std::unique_ptr<Slot> slot);
  // The identifier of the slot built from the configuration's index-th
  // record (or the default slot, index 0).
  CK_SLOT_ID slotIdFor(size_t index);
  // Where the slot's profile says so, a slot without sessions logs its
  // user out. Throws nothing.
  void endLoginIfIdle(Slot& slot);
  // Destroys the slot's sessions (their objects with them where the
  // profile says so), nothing else.
  void eraseSessionsOf(CK_SLOT_ID id);

  std::unique_ptr<State> state_;
  // The identifiers given so far, by place in the configuration.
  std::vector<CK_SLOT_ID> issuedSlotIds_;
};

// The module's world, built while the module is loaded.
PKCS11DriverWorld& theWorld();

}  // namespace PKCS11Driver

#endif
