// KeyCache: the library keys a token has converted from its private key
// objects, kept so that later operations with the same key reuse them.
//
// A fresh conversion costs a decryption of the protected record and a new
// OpenSSL key, which OpenSSL then sets up again at its first private
// operation (RSA blinding and Montgomery values); a kept key has all of
// that done. The price is that the plain keys stay in the process's memory
// for as long as they are kept; the token keeps them only while someone is
// logged in and empties the cache whenever the login ends.
//
// An entry belongs to an object handle and holds the protected record the
// key was converted from: a lookup whose object brings another record (the
// object was replaced, for example by another process's change taken in
// under the same handle) converts again and replaces the entry, so a kept
// key is never used for an object it was not made from. Keys are handed
// out as copies that share the OpenSSL key by reference count: an
// operation already started keeps its key when the entry is dropped.
// Freeing the last reference frees the OpenSSL key, which clears its
// private values. Used under the module lock; not thread-safe by itself.
#ifndef QRN_PKCS11DRIVER_KEYCACHE_H
#define QRN_PKCS11DRIVER_KEYCACHE_H

#include <functional>
#include <map>
#include <memory>

#include "qrnbuffer.h"
#include "qrnkrykey.h"
#include "qrnp11/pkcs11.h"

class Object;
class PrivateKeyObject;

class KeyCache {
 public:
  // The library key of the object: the kept one when it was converted from
  // the object's protected record, otherwise a fresh conversion, kept under
  // the object's handle in place of what was kept there. A conversion that
  // fails keeps nothing for the handle.
  QRNKRYKey keyOf(const PrivateKeyObject& object);

  // Drops the entry of the handle; nothing when there is none.
  void forget(CK_OBJECT_HANDLE handle);
  // Keeps only the entries whose handle current() still answers with a
  // private key of the same protected record (null: the object is gone).
  void forgetStale(const std::function<std::unique_ptr<Object>(CK_OBJECT_HANDLE)>& current);
  void clear() { entries_.clear(); }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    QRNBuffer protectedRecord;
    QRNKRYKey key;
  };
  std::map<CK_OBJECT_HANDLE, Entry> entries_;
};

#endif
