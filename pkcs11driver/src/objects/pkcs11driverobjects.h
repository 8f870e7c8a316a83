// The attribute model and the object classes that are not keys.
//
// AttributeMap is a caller's template: an ordered map from attribute type to
// the caller's own CK_ATTRIBUTE record (the first record of a repeated type
// wins). Every walk over a template is in ascending type order, which decides
// which error is reported when several attributes are wrong.
//
// Readers take a value out of a caller's record and refuse a missing or
// malformed one with CKR_ATTRIBUTE_VALUE_INVALID. Writers put a value into a
// record with the length-query protocol: a null pValue only receives the
// length; a buffer that is too small gets ulValueLen = all bits set and
// CKR_BUFFER_TOO_SMALL.
//
// Object is the base of every object class. It holds the handle and the
// storage attributes (CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL).
// Objects are values: the stores hand out copies made with clone(), which
// keep the handle. Each class answers, compares and changes the attributes
// it owns and passes every other type to its base; Object refuses the rest
// with CKR_ATTRIBUTE_TYPE_INVALID.
#ifndef QRN_PKCS11DRIVER_OBJECTS_H
#define QRN_PKCS11DRIVER_OBJECTS_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/qrnbuffer.h"
#include "keys/qrncertificatefields.h"
#include "qrnp11/pkcs11.h"

namespace PKCS11Driver {

using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, CK_ATTRIBUTE*>;
using DateValue = std::array<CK_BYTE, 8>;

// The records of a caller's array in a template; null or empty gives an
// empty template. Of a type given twice the first record counts.
AttributeMap makeAttributeMap(CK_ATTRIBUTE* records, CK_ULONG count);
// For a template of values (creation, generation, changes): where the
// call's profile says so, a type given twice with different values fails
// with CKR_TEMPLATE_INCONSISTENT (the same value twice is accepted).
void checkRepeatedAttributes(const CK_ATTRIBUTE* records, CK_ULONG count);
// The template's record of a type, or null.
inline CK_ATTRIBUTE* findAttribute(const AttributeMap& attributes, CK_ATTRIBUTE_TYPE type) {
  const auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : it->second;
}

// "00000000": the date of a key that was given none.
inline constexpr DateValue kNoDate = {'0', '0', '0', '0', '0', '0', '0', '0'};

bool readBool(const CK_ATTRIBUTE& record);
// CKO_DATA to CKO_SECRET_KEY, and CKO_DOMAIN_PARAMETERS where the call's
// profile has such objects.
CK_OBJECT_CLASS readObjectClass(const CK_ATTRIBUTE& record);
CK_KEY_TYPE readKeyType(const CK_ATTRIBUTE& record);
CK_ULONG readULong(const CK_ATTRIBUTE& record);
CK_CERTIFICATE_TYPE readCertificateType(const CK_ATTRIBUTE& record);
// Every one of the ulValueLen bytes must be a digit; the first 8 are taken.
DateValue readDate(const CK_ATTRIBUTE& record);
// The bytes as given; a null pValue with a length is refused.
QRNBuffer toBuffer(const CK_ATTRIBUTE& record);
// The bytes with leading zero bytes removed (how numbers are compared).
QRNBuffer withoutLeadingZeros(const QRNBuffer& bytes);

void writeBool(CK_ATTRIBUTE& record, bool value);
void writeULong(CK_ATTRIBUTE& record, CK_ULONG value);
void writeDate(CK_ATTRIBUTE& record, const DateValue& value);
void writeBytes(CK_ATTRIBUTE& record, const QRNBuffer& value);

// 0 when equal; 1 when the object's value is true and the template's false;
// -1 the other way round.
int32_t compareBool(bool objectValue, bool templateValue);
// 0 when length and bytes are equal.
int32_t compareBytes(const QRNBuffer& objectValue, const QRNBuffer& templateValue);

// Marks a record as holding no value and throws rv.
[[noreturn]] void refuseAttribute(CK_ATTRIBUTE& record, CK_RV rv);

// Constructor trace records: "<text>" at entry and exit of the constructors
// of the object classes, when the trace is on.
void traceObjectEntry(const char* text);
void traceObjectExit(const char* text);

class Object {
 public:
  virtual ~Object() = default;
  Object& operator=(const Object&) = delete;

  virtual std::unique_ptr<Object> clone() const = 0;
  virtual CK_OBJECT_CLASS getClass() const = 0;
  virtual void getAttribute(CK_ATTRIBUTE& record) const;
  virtual int32_t compareAttribute(const CK_ATTRIBUTE& record) const;
  virtual void setAttribute(const CK_ATTRIBUTE& record);
  // One record of a copy's template beyond the storage attributes: as
  // setAttribute, unless the class lets a copy change more (the one-way
  // protection flags of keys).
  virtual void copyAttribute(const CK_ATTRIBUTE& record) { setAttribute(record); }

  CK_OBJECT_HANDLE getHandle() const { return handle_; }
  bool isTokenObject() const { return token_; }
  bool isPrivate() const { return private_; }
  bool isModifiable() const { return modifiable_; }
  const QRNBuffer& getLabel() const { return label_; }
  void setLabel(const QRNBuffer& label) { label_ = label; }

  // A new handle, higher than any issued before.
  void renewHandle();
  // For the token storage: an object read again from the key database takes
  // over the handle of the one it replaces.
  void setHandle(CK_OBJECT_HANDLE handle) { handle_ = handle; }

  // The key-database item a token object was loaded from or last saved in
  // (empty for one never stored). Copies keep it; it is no attribute.
  const QRNBuffer& getItemId() const { return itemId_; }
  void setItemId(const QRNBuffer& id) { itemId_ = id; }

  // The session a session object belongs to, which destroys it when it
  // closes; 0 for none (token objects, and session objects where the
  // profile keeps them until C_Finalize). Copies keep it; it is no
  // attribute.
  CK_SESSION_HANDLE getOwnerSession() const { return ownerSession_; }
  void setOwnerSession(CK_SESSION_HANDLE session) { ownerSession_ = session; }

  // Fills the caller's records in ascending type order; the first failure
  // stops the walk and passes on (records before it are filled). Where the
  // call's profile says so (everyAttributeRead), every record is filled
  // that can be, the others marked with ulValueLen all bits set, and the
  // first CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_SENSITIVE or
  // CKR_BUFFER_TOO_SMALL is thrown after the walk.
  void getAttributes(const AttributeMap& attributes) const;
  // CKR_ATTRIBUTE_READ_ONLY for an object that is not modifiable; otherwise
  // changes this object in ascending type order until the first failure.
  void setAttributes(const AttributeMap& attributes);
  // True when every entry compares equal. CKR_TEMPLATE_INCOMPLETE for an
  // empty template.
  bool matches(const AttributeMap& attributes) const;

  // C_GetObjectSize: the bytes of the values of every attribute the object
  // answers (a secret value counted as the object holds it). Never fails.
  virtual CK_ULONG getSize() const;

  // C_CopyObject: makes this object (a fresh copy) what the template says,
  // in ascending type order until the first failure. CKA_TOKEN may change
  // either way, CKA_PRIVATE where the class allows (never for a private
  // key: CKR_ATTRIBUTE_VALUE_INVALID), CKA_MODIFIABLE only to false; every
  // other type as copyAttribute takes it, which for an object that is not
  // modifiable is CKR_ATTRIBUTE_READ_ONLY.
  void copyAttributes(const AttributeMap& attributes);

 protected:
  // Draws a new handle.
  Object(QRNBuffer label, bool token, bool isPrivate, bool modifiable);
  // Keeps the handle.
  Object(const Object& other);

 private:
  CK_OBJECT_HANDLE handle_;
  bool token_;
  bool private_;
  bool modifiable_;
  QRNBuffer label_;
  QRNBuffer itemId_;
  CK_SESSION_HANDLE ownerSession_ = 0;
};

// ObjectStore: the interface through which a session adds, changes and
// destroys objects where they live — the session object store, or a token
// for its token objects (with the token's own checks in front of every
// write).
class ObjectStore {
 public:
  virtual void addObject(const Object& object) = 0;
  virtual void updateObject(const Object& object) = 0;
  virtual void destroyObject(CK_OBJECT_HANDLE handle) = 0;

 protected:
  ~ObjectStore() = default;
};

// What a data object holds. The defaults are those of a template that says
// nothing.
struct DataValues {
  QRNBuffer label{};
  bool token = false;
  bool isPrivate = false;
  bool modifiable = true;
  QRNBuffer application{};
  // CKA_OBJECT_ID: the DER of an OBJECT IDENTIFIER, or empty.
  QRNBuffer objectId{};
  QRNBuffer value{};
};

// A data object: an application's bytes, found by CKA_APPLICATION.
class DataObject : public Object {
 public:
  DataObject(QRNBuffer application, QRNBuffer value, QRNBuffer label, bool isPrivate,
             bool modifiable);
  // The key database: every value as given.
  explicit DataObject(const DataValues& values);
  // C_CreateObject, where the profile takes data objects: the template
  // checked in ascending type order (CKR_ATTRIBUTE_TYPE_INVALID for a type
  // data objects do not have, CKR_ATTRIBUTE_VALUE_INVALID for a malformed
  // value).
  explicit DataObject(const AttributeMap& attributes);

  // The values as the key database keeps them.
  DataValues getValues() const;
  const QRNBuffer& getApplication() const { return application_; }
  const QRNBuffer& getObjectId() const { return objectId_; }
  const QRNBuffer& getValue() const { return value_; }
  DataObject(const DataObject&) = default;

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_DATA; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

 private:
  QRNBuffer application_;
  QRNBuffer objectId_;
  QRNBuffer value_;
};

// What a certificate object stores beside its value. The defaults are those
// of a template that says nothing.
struct CertValues {
  QRNBuffer label{};
  bool token = false;
  bool isPrivate = false;
  bool modifiable = true;
  bool trusted = false;
  QRNBuffer id{};
  // Where the profile answers them (laterAttributes): the dates (empty, or
  // eight digits), CKA_CERTIFICATE_CATEGORY (0 to 3) and the SHA-1 hashes
  // of the subject's and the issuer's public keys (empty, or 20 bytes), as
  // given.
  QRNBuffer startDate{};
  QRNBuffer endDate{};
  CK_ULONG category = 0;
  QRNBuffer hashOfSubjectPublicKey{};
  QRNBuffer hashOfIssuerPublicKey{};
};

// An X.509 certificate. CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER are
// worked out from the DER value (decoded once per value); a value that does
// not decode answers them with a library exception.
class CertObject : public Object {
 public:
  // For C_CreateObject: checks the template (see the class's attribute
  // rules) and decodes the value.
  explicit CertObject(const AttributeMap& attributes);
  // For the token storage: takes the values unchecked; with the fields
  // already read from the value, when there are.
  CertObject(QRNBuffer value, const CertValues& values);
  CertObject(QRNBuffer value, const CertValues& values, QRNCertificateFields fields);
  CertObject(const CertObject& other);

  std::unique_ptr<Object> clone() const override;
  CK_OBJECT_CLASS getClass() const override { return CKO_CERTIFICATE; }
  void getAttribute(CK_ATTRIBUTE& record) const override;
  int32_t compareAttribute(const CK_ATTRIBUTE& record) const override;
  void setAttribute(const CK_ATTRIBUTE& record) override;

  const QRNBuffer& getValue() const { return value_; }
  const QRNBuffer& getId() const { return id_; }
  bool isTrusted() const { return trusted_; }
  // The values of the later versions' attributes (CertValues).
  const QRNBuffer& getStartDate() const { return later_.startDate; }
  const QRNBuffer& getEndDate() const { return later_.endDate; }
  CK_ULONG getCategory() const { return later_.category; }
  const QRNBuffer& getHashOfSubjectPublicKey() const { return later_.hashOfSubjectPublicKey; }
  const QRNBuffer& getHashOfIssuerPublicKey() const { return later_.hashOfIssuerPublicKey; }

  // The fields read from the value, once per value (copies keep them).
  // QRNASNException when the value is not a certificate.
  const QRNCertificateFields& fields() const;
  // DER encodings of the certificate's fields.
  const QRNBuffer& getSubject() const { return fields().subject; }
  const QRNBuffer& getIssuer() const { return fields().issuer; }
  const QRNBuffer& getSerialNumber() const { return fields().serialNumber; }

 private:
  struct Fields;
  static Fields checkTemplate(const AttributeMap& attributes);
  explicit CertObject(Fields fields);

  CK_CERTIFICATE_TYPE certificateType_ = CKC_X_509;
  QRNBuffer value_;
  QRNBuffer id_;
  bool trusted_ = false;
  // Only its later versions' attributes are used.
  CertValues later_;
  mutable std::optional<QRNCertificateFields> fields_;
};

}  // namespace PKCS11Driver

#endif
