#include "core/pkcs11driverworld.h"

#include <cstdlib>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "base/qrnfile.h"
#include "base/qrntrace.h"
#include "common/pkcs11drivercall.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverhandlegenerator.h"
#include "core/pkcs11driverconfig.h"
#include "keys/qrnglobal.h"
#include "objects/pkcs11driverkeyobjects.h"
#include "platform/qrnplatform.h"
#include "store/pkcs11driverstorage.h"

namespace PKCS11Driver {

namespace {

bool g_worldConstructed = false;

// Token file of a slot without its own: "QRN_P11_TOKEN_FILE" when set and
// not empty, else the default token file.
QRNString fallbackTokenFile() {
  QRNString configured;
  if (qrnplatform::environment(kTokenFileVariable, configured) && !configured.empty()) {
    return resolvePath(configured);
  }
  return defaultTokenFilePath();
}

// Where the configuration is looked for: with a per-user default home a
// missing directory is the usual first-run mistake, and the module does not
// create it, so the trace says which directory it was and why.
void traceConfigurationPlaces(const QRNString& tokenInfoPath, bool tokenInfoFound) {
  QRNTrace& trace = QRNTrace::defaultTrace();
  if (!trace.isEnabled(QRNTrace::kLevelInfo)) return;
  const HomeChoice home = currentHome();
  QRNString text = "home directory \"" + home.directory + "\" (" + home.reason + ")";
  if (qrn_access(home.directory, 0) != 0) text += ", which does not exist";
  text += "; token-information file \"" + tokenInfoPath + "\" " +
          (tokenInfoFound ? "found" : "absent: the default slot");
  trace.write(__FILE__, __LINE__, kDriverTraceComponent, QRNTrace::kLevelInfo, text);
}

}  // namespace

PKCS11DriverWorld::PKCS11DriverWorld() {
  // Everything the world's destruction needs (it closes the token storages,
  // which save) is built before the world, so that it is destroyed after it:
  // the library's services, the in-memory key protection, the session
  // object store, the calls' per-thread state.
  VIRARAGlobal::instance();
  prepareInMemoryKeyProtection();
  sessionObjectStore();
  callState();
  if (g_worldConstructed) {
    QRN_THROW(QRNException, qrnerr::kCannotConstruct, "Cannot construct PKCS11DriverWorld");
  }
  state_ = std::make_unique<State>();
  setModuleProfile(configuredModuleProfile());
  g_worldConstructed = true;
}

PKCS11DriverWorld::~PKCS11DriverWorld() {
  try {
    state_->sessions.clear();
    state_->slots.clear();
  } catch (...) {
    // Unloading reports nothing.
  }
}

void PKCS11DriverWorld::addSlot(std::unique_ptr<Slot> slot) {
  const CK_SLOT_ID id = slot->getId();
  state_->slots.emplace(id, std::move(slot));
}

CK_SLOT_ID PKCS11DriverWorld::slotIdFor(size_t index) {
  if (moduleProfile().stableSlotIds && index < issuedSlotIds_.size()) {
    return issuedSlotIds_[index];
  }
  const auto id = static_cast<CK_SLOT_ID>(slotIdGenerator().next());
  if (index == issuedSlotIds_.size()) issuedSlotIds_.push_back(id);
  return id;
}

void PKCS11DriverWorld::initialize() {
  if (!state_->slots.empty()) return;
  QRNString tokenInfoName;
  const QRNString tokenInfoPath =
      resolvePath(qrnplatform::environment(kTokenInfoVariable, tokenInfoName)
                      ? tokenInfoName
                      : QRNString(kDefaultTokenInfoName));
  const bool tokenInfoFound = qrn_access(tokenInfoPath, 0) == 0;
  traceConfigurationPlaces(tokenInfoPath, tokenInfoFound);
  if (tokenInfoFound) {
    const std::vector<SlotRecord> records = readTokenInfoFile(tokenInfoPath);
    for (size_t index = 0; index < records.size(); ++index) {
      const SlotRecord& record = records[index];
      const CK_SLOT_ID id = slotIdFor(index);
      try {
        const QRNString tokenFile =
            record.tokenFile.empty() ? fallbackTokenFile() : resolvePath(record.tokenFile);
        const QRNKRYAlgorithmFactory* factory =
            record.krypto ? &QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory() : nullptr;
        addSlot(std::make_unique<Slot>(id, tokenFile, factory, record.slotInfo, record.tokenInfo,
                                       record.writeThrough, *record.profile, record.keyCache));
      } catch (const QRNException&) {
        // A slot that cannot be built is left out; the others are offered.
      }
    }
  } else {
    // The default slot has no record, so no "Profile" or "TokenFlags" line.
    const Profile& profile = moduleProfile();
    CK_TOKEN_INFO tokenInfo = defaultTokenInfo();
    tokenInfo.flags |= profile.defaultTokenFlagsAdded;
    addSlot(std::make_unique<Slot>(slotIdFor(0), fallbackTokenFile(),
                                   &QRNKRYUtility::getDefaultNonFIPSAlgorithmFactory(),
                                   defaultSlotInfo(), tokenInfo, false, profile));
  }
  if (state_->slots.empty()) P11_THROW_MSG(CKR_FUNCTION_FAILED, "Failed to create a slot");
}

void PKCS11DriverWorld::finalize() {
  while (!state_->slots.empty()) {
    auto first = state_->slots.begin();
    eraseSessionsOf(first->first);
    state_->slots.erase(first);
  }
  // Sessions whose slot was already gone cannot exist, but leave none.
  state_->sessions.clear();
}

Session& PKCS11DriverWorld::findSession(CK_SESSION_HANDLE handle) {
  const auto it = state_->sessions.find(handle);
  if (it == state_->sessions.end()) P11_THROW(CKR_SESSION_HANDLE_INVALID);
  setCallProfile(it->second->getSlot().getProfile());
  return *it->second;
}

const Profile* PKCS11DriverWorld::sessionProfile(CK_SESSION_HANDLE handle) const {
  const auto it = state_->sessions.find(handle);
  return it == state_->sessions.end() ? nullptr : &it->second->getSlot().getProfile();
}

const Profile* PKCS11DriverWorld::slotProfile(CK_SLOT_ID id) const {
  const auto it = state_->slots.find(id);
  return it == state_->slots.end() ? nullptr : &it->second->getProfile();
}

bool PKCS11DriverWorld::anySlotOffers(bool Profile::*feature) const {
  for (const auto& [id, slot] : state_->slots) {
    if (slot->getProfile().*feature) return true;
  }
  return false;
}

Slot& PKCS11DriverWorld::findSlot(CK_SLOT_ID id) {
  const auto it = state_->slots.find(id);
  if (it == state_->slots.end()) P11_THROW(CKR_SLOT_ID_INVALID);
  setCallProfile(it->second->getProfile());
  return *it->second;
}

Slot& PKCS11DriverWorld::slotOfSession(CK_SESSION_HANDLE handle) {
  return findSlot(findSession(handle).getSlotId());
}

CK_SESSION_HANDLE PKCS11DriverWorld::openSession(CK_SLOT_ID id, CK_FLAGS flags) {
  Slot& slot = findSlot(id);
  auto session = std::make_unique<Session>(slot, flags);
  const CK_SESSION_HANDLE handle = session->getHandle();
  state_->sessions.emplace(handle, std::move(session));
  return handle;
}

void PKCS11DriverWorld::closeSession(CK_SESSION_HANDLE handle) {
  Slot& slot = findSession(handle).getSlot();
  state_->sessions.erase(handle);
  endLoginIfIdle(slot);
}

void PKCS11DriverWorld::eraseSessionsOf(CK_SLOT_ID id) {
  for (auto it = state_->sessions.begin(); it != state_->sessions.end();) {
    if (it->second->getSlotId() == id) {
      it = state_->sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void PKCS11DriverWorld::closeAllSessions(CK_SLOT_ID id) {
  if (moduleProfile().closeAllSessionsNeedsSlot) findSlot(id);
  eraseSessionsOf(id);
  const auto slot = state_->slots.find(id);
  if (slot != state_->slots.end()) endLoginIfIdle(*slot->second);
}

void PKCS11DriverWorld::endLoginIfIdle(Slot& slot) {
  if (!slot.getProfile().logoutWithLastSession || slot.hasSessions()) return;
  Token& token = slot.getToken();
  if (!token.isLoggedIn()) return;
  try {
    // As C_Logout would, for the token's and the session store's objects.
    token.logout();
    renewPrivateSessionHandles();
  } catch (const QRNException&) {
    // An absent token has ended the login itself; the close still succeeds.
  }
}

void PKCS11DriverWorld::forgetKeptKeys(const std::vector<CK_OBJECT_HANDLE>& handles) noexcept {
  if (handles.empty()) return;
  for (auto& [id, slot] : state_->slots) slot->getToken().forgetKeptKeys(handles);
}

void PKCS11DriverWorld::renewPrivateSessionHandles() {
  std::vector<CK_OBJECT_HANDLE> renewed;
  try {
    sessionObjectStore().renewPrivateHandles(&renewed);
  } catch (...) {
    forgetKeptKeys(renewed);
    throw;
  }
  forgetKeptKeys(renewed);
}

size_t PKCS11DriverWorld::slotCount() const { return state_->slots.size(); }

size_t PKCS11DriverWorld::presentSlotCount() {
  size_t count = 0;
  for (auto& [id, slot] : state_->slots) {
    if (slot->isPresent()) ++count;
  }
  return count;
}

size_t PKCS11DriverWorld::fillSlotList(CK_SLOT_ID* list, size_t capacity, bool presentOnly) {
  size_t written = 0;
  for (auto& [id, slot] : state_->slots) {
    if (written == capacity) break;
    if (presentOnly && !slot->isPresent()) continue;
    list[written++] = id;
  }
  return written;
}

PKCS11DriverWorld& theWorld() {
  static PKCS11DriverWorld world;
  return world;
}

}  // namespace PKCS11Driver
