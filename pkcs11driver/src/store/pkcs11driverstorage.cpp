#include "store/pkcs11driverstorage.h"

#include <cstring>
#include <tuple>

#include "base/qrnerrors.h"
#include "base/qrnexception.h"
#include "common/pkcs11driverexception.h"

namespace PKCS11Driver {

Storage::Storage() {
  traceObjectEntry("Storage constructor");
  traceObjectExit("Storage constructor");
}

Storage::Storage(const QRNDataStore& dataStore, bool readOnly, bool storedAttributes,
                 bool storedObjects, bool buildOnRead)
    : Storage(dataStore, readOnly,
              std::make_unique<ItemMapping>(storedAttributes, ItemMapping::Random(), storedObjects,
                                            buildOnRead)) {}

Storage::Storage(const QRNDataStore& dataStore, bool readOnly, std::unique_ptr<ItemMapping> mapping)
    : items_(std::move(mapping)), allTouched_(true) {
  traceObjectEntry("Storage constructor (ds, ro)");
  items().load(dataStore, readOnly, *this);
  traceObjectExit("Storage constructor (ds, ro)");
}

Storage::~Storage() = default;

ItemMapping& Storage::items() {
  if (items_ == nullptr) items_ = std::make_unique<ItemMapping>();
  return *items_;
}

std::vector<ItemMapping::Placement> Storage::writeTo(QRNDataStore& dataStore) {
  return items().writeTo(*this, dataStore);
}

std::vector<ItemMapping::Placement> Storage::writeTo(const QRNDataStore& current,
                                                     QRNDataStore& next) {
  return items().writeTo(*this, current, next);
}

void Storage::place(const std::vector<ItemMapping::Placement>& placements,
                    const QRNDataStore& written) {
  items().place(placements, written, *this);
}

void Storage::refresh(const QRNDataStore& before, const QRNDataStore& after, bool readOnly,
                      const std::set<ItemMapping::ItemObject>& changed,
                      const std::set<ItemMapping::ItemObject>& destroyed) {
  items().refresh(*this, before, after, readOnly, changed, destroyed);
}

namespace {

bool isOwnItemClass(CK_OBJECT_CLASS objectClass) {
  return objectClass == CKO_SECRET_KEY || objectClass == CKO_DATA ||
         objectClass == CKO_DOMAIN_PARAMETERS;
}

}  // namespace

void Storage::index(const Object& object) {
  byLabel_[object.getLabel()].insert(object.getHandle());
  if (isOwnItemClass(object.getClass())) ownItemObjects_.insert(object.getHandle());
}

void Storage::unindex(const Object& object) {
  if (isOwnItemClass(object.getClass())) ownItemObjects_.erase(object.getHandle());
  const auto it = byLabel_.find(object.getLabel());
  if (it == byLabel_.end()) return;
  it->second.erase(object.getHandle());
  if (it->second.empty()) byLabel_.erase(it);
}

const Object* Storage::find(CK_OBJECT_HANDLE handle) const {
  const auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : it->second.get();
}

void Storage::put(std::unique_ptr<Object> object) {
  const CK_OBJECT_HANDLE handle = object->getHandle();
  auto& slot = objects_[handle];
  if (slot != nullptr) unindex(*slot);
  index(*object);
  slot = std::move(object);
  touch(handle);
}

void Storage::erase(CK_OBJECT_HANDLE handle) {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  unindex(*it->second);
  objects_.erase(it);
  touch(handle);
}

void Storage::setItemIdOf(CK_OBJECT_HANDLE handle, const QRNBuffer& itemId) {
  const auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->getItemId() == itemId) return;
  it->second->setItemId(itemId);
  touch(handle);
}

void Storage::relabel(CK_OBJECT_HANDLE handle, const QRNBuffer& label) {
  const auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->getLabel() == label) return;
  touch(handle);
  unindex(*it->second);
  it->second->setLabel(label);
  index(*it->second);
}

void Storage::addObject(const Object& object) {
  if (objects_.count(object.getHandle()) != 0) {
    QRN_THROW(QRNException, qrnerr::kFailed, "");
  }
  std::unique_ptr<Object> copy = object.clone();
  index(*copy);
  objects_.emplace(object.getHandle(), std::move(copy));
  touch(object.getHandle());
}

std::unique_ptr<Object> Storage::getObject(CK_OBJECT_HANDLE handle) const {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return it->second->clone();
}

void Storage::updateObject(const Object& object) {
  const auto it = objects_.find(object.getHandle());
  if (it == objects_.end()) P11_THROW(CKR_OBJECT_HANDLE_INVALID);
  std::unique_ptr<Object> copy = object.clone();
  unindex(*it->second);
  index(*copy);
  it->second = std::move(copy);
  touch(object.getHandle());
}

void Storage::destroyObject(CK_OBJECT_HANDLE handle) {
  const auto it = objects_.find(handle);
  if (it == objects_.end()) P11_THROW(CKR_OBJECT_HANDLE_INVALID);
  unindex(*it->second);
  objects_.erase(it);
  touch(handle);
}

std::vector<CK_OBJECT_HANDLE> Storage::destroyOwnedBy(CK_SESSION_HANDLE session) {
  std::vector<CK_OBJECT_HANDLE> owned;
  for (const auto& [handle, object] : objects_) {
    if (object->getOwnerSession() == session) owned.push_back(handle);
  }
  for (CK_OBJECT_HANDLE handle : owned) erase(handle);
  return owned;
}

void Storage::destroyAll() {
  objects_.clear();
  byLabel_.clear();
  ownItemObjects_.clear();
  allTouched_ = items_ != nullptr;
}

namespace {

// The label of a search that names one, when objects of another label can
// be passed over unasked: matching compares in ascending attribute type and
// stops at the first difference, and the only types before CKA_LABEL
// (CKA_CLASS, CKA_TOKEN, CKA_PRIVATE) fail for their record alone, so an
// object of another label answers "no match" unless those records fail,
// which is checked here once. Null when every object must be asked.
const CK_ATTRIBUTE* labelToSkipBy(const AttributeMap& attributes) {
  const auto it = attributes.find(CKA_LABEL);
  if (it == attributes.end()) return nullptr;
  const CK_ATTRIBUTE& label = *it->second;
  if (label.ulValueLen != 0 && label.pValue == nullptr) return nullptr;
  try {
    for (const auto& [type, record] : attributes) {
      if (type == CKA_CLASS) {
        readObjectClass(*record);
      } else if (type == CKA_TOKEN || type == CKA_PRIVATE) {
        readBool(*record);
      } else if (type != CKA_LABEL && type < CKA_LABEL) {
        return nullptr;
      }
    }
  } catch (const QRNException&) {
    return nullptr;
  }
  return &label;
}

}  // namespace

std::vector<CK_OBJECT_HANDLE> Storage::findObjects(const AttributeMap& attributes) const {
  std::vector<CK_OBJECT_HANDLE> handles;
  // Matching looks at the stored object itself: no copy per candidate.
  if (const CK_ATTRIBUTE* label = labelToSkipBy(attributes)) {
    const QRNBuffer wanted(label->pValue, label->ulValueLen);
    const auto it = byLabel_.find(wanted);
    if (it == byLabel_.end()) return handles;
    for (CK_OBJECT_HANDLE handle : it->second) {
      if (objects_.at(handle)->matches(attributes)) handles.push_back(handle);
    }
    return handles;
  }
  handles.reserve(attributes.empty() ? objects_.size() : 0);
  for (const auto& [handle, object] : objects_) {
    if (attributes.empty() || object->matches(attributes)) handles.push_back(handle);
  }
  return handles;
}

void Storage::renewPrivateHandles(std::vector<CK_OBJECT_HANDLE>* oldHandles) {
  std::vector<CK_OBJECT_HANDLE> privateHandles;
  for (const auto& [handle, object] : objects_) {
    if (object->isPrivate()) privateHandles.push_back(handle);
  }
  if (oldHandles != nullptr) *oldHandles = privateHandles;
  // The order of the objects changes: what a save derived from it goes.
  if (!privateHandles.empty()) allTouched_ = items_ != nullptr;
  for (CK_OBJECT_HANDLE handle : privateHandles) {
    auto node = objects_.extract(handle);
    try {
      node.mapped()->renewHandle();
    } catch (...) {
      // Handles used up: the object keeps its old one rather than be lost.
      objects_.insert(std::move(node));
      throw;
    }
    auto& handles = byLabel_[node.mapped()->getLabel()];
    handles.erase(handle);
    handles.insert(node.mapped()->getHandle());
    if (ownItemObjects_.erase(handle) != 0) ownItemObjects_.insert(node.mapped()->getHandle());
    node.key() = node.mapped()->getHandle();
    objects_.insert(std::move(node));
  }
}

Storage& sessionObjectStore() {
  static Storage store;
  return store;
}

}  // namespace PKCS11Driver
