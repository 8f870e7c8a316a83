#include "common/pkcs11driverprofile.h"

#include <atomic>

#include "common/pkcs11drivercall.h"

namespace PKCS11Driver {

namespace {

constexpr Profile kClassic{
    .name = "classic",
    .mechanismSet = kClassicMechanisms,
    .realKeySizes = false,
    .verify = false,
    .standardOperationErrors = false,
    .defaultTokenFlagsAdded = 0,
    .randomWithoutLogin = false,
    .randomOfLengthZero = false,
    .ecPointAsOctetString = false,
    .modulusBits = false,
    .ecKeysCannotCipher = false,
    .ecPrivateKeyTemplates = false,
    .dsaKeyTemplates = false,
    .dsaKeyPairsOfDomain = false,
    .edwardsKeys = false,
    .dhKeys = false,
    .domainParameters = false,
    .storedAttributes = false,
    .publicObjectsBeforeLogin = false,
    .unusableTokenFileIsDeviceError = false,
    .ecMechanismFlags = 0,
    .repeatedAttributesAgree = false,
    .searchesSkipAbsentAttributes = false,
    .sessionObjectsEndWithSession = false,
    .logoutWithLastSession = false,
    .officerRules = false,
    .pinCountLowAfterFailure = false,
    .lookupsBeforeLogin = false,
    .readOnlySessionKeyPairs = false,
    .argumentsBad = false,
    .emptyInput = false,
    .emptyKeyPairTemplates = false,
    .copyObject = false,
    .serialNumberContents = false,
    .laterAttributes = false,
    .secretKeys = false,
    .dataObjects = false,
    .everyAttributeRead = false,
    .objectSize = false,
    .digestKey = false,
    .deriveKeys = false,
    .exactOutputLengths = false,
    .operationLife = false,
    .modePolicing = false,
    .dualFunctionUpdates = false,
    .signRecover = false,
    .seedRandom = false,
    .wrapKeys = false,
    .trustedWrapping = false,
    .keySeparation = false,
    .initializationRules = false,
    .functionsNotParallel = false,
    .closeAllSessionsNeedsSlot = false,
    .stableSlotIds = false,
};

constexpr Profile kModern{
    .name = "modern",
    .mechanismSet = kModernMechanisms,
    .realKeySizes = true,
    .verify = true,
    .standardOperationErrors = true,
    .defaultTokenFlagsAdded = CKF_TOKEN_INITIALIZED,
    .randomWithoutLogin = true,
    .randomOfLengthZero = true,
    .ecPointAsOctetString = true,
    .modulusBits = true,
    .ecKeysCannotCipher = true,
    .ecPrivateKeyTemplates = true,
    .dsaKeyTemplates = true,
    .dsaKeyPairsOfDomain = true,
    .edwardsKeys = true,
    .dhKeys = true,
    .domainParameters = true,
    .storedAttributes = true,
    .publicObjectsBeforeLogin = true,
    .unusableTokenFileIsDeviceError = true,
    // Prime fields, named curves, uncompressed points: what OpenSSL and
    // the key records take.
    .ecMechanismFlags = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS,
    .repeatedAttributesAgree = true,
    .searchesSkipAbsentAttributes = true,
    .sessionObjectsEndWithSession = true,
    .logoutWithLastSession = true,
    .officerRules = true,
    .pinCountLowAfterFailure = true,
    .lookupsBeforeLogin = true,
    .readOnlySessionKeyPairs = true,
    .argumentsBad = true,
    .emptyInput = true,
    .emptyKeyPairTemplates = true,
    .copyObject = true,
    .serialNumberContents = true,
    .laterAttributes = true,
    .secretKeys = true,
    .dataObjects = true,
    .everyAttributeRead = true,
    .objectSize = true,
    .digestKey = true,
    .deriveKeys = true,
    .exactOutputLengths = true,
    .operationLife = true,
    .modePolicing = true,
    .dualFunctionUpdates = true,
    .signRecover = true,
    .seedRandom = true,
    .wrapKeys = true,
    .trustedWrapping = true,
    .keySeparation = true,
    .initializationRules = true,
    .functionsNotParallel = true,
    .closeAllSessionsNeedsSlot = true,
    .stableSlotIds = true,
};

// Read by every call, set at load and by C_Initialize.
std::atomic<const Profile*> g_moduleProfile{&kClassic};

}  // namespace

const Profile& classicProfile() { return kClassic; }
const Profile& modernProfile() { return kModern; }

const Profile* findProfile(std::string_view name) {
  if (name == kClassic.name) return &kClassic;
  if (name == kModern.name) return &kModern;
  return nullptr;
}

const Profile& moduleProfile() { return *g_moduleProfile.load(std::memory_order_acquire); }
void setModuleProfile(const Profile& profile) {
  g_moduleProfile.store(&profile, std::memory_order_release);
}

const Profile& callProfile() {
  const Profile* profile = callState().profile;
  return profile != nullptr ? *profile : kClassic;
}
void setCallProfile(const Profile& profile) { callState().profile = &profile; }

}  // namespace PKCS11Driver
